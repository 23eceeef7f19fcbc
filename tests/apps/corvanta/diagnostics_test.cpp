// list-processes, test-rule and launch's proxy choice against expected text.
#include <gtest/gtest.h>

#include <sstream>

#include "apps/corvanta/launch.hpp"
#include "apps/corvanta/list_processes.hpp"
#include "apps/corvanta/gui.hpp"
#include "apps/corvanta/test_rule.hpp"
#include "fakes/fake_process_sniffer.hpp"
#include "sample_config.hpp"
#include "support/log_capture.hpp"
#include "support/native_path.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::apps::cli {
namespace {

using testing::TempFolder;
// Runs the diagnostic commands on prepared input and compares what they report, mostly as whole
// strings. Process tables are printed from rows the tests make up; test_rule reads configuration
// files written into a TempFolder and prints to a string stream, which is set against the block
// rule_result builds. Where more output is due, a test inserts or appends those lines to that
// block, so missing, extra or reordered text fails. The proxy choice is checked on hand-made
// outbounds, and the `gui` command on small shell scripts with a known exit status.
const auto proc = testing::process_info;

// Hands list_processes to the shared helper as a pointer and returns the printed text. A filter of
// nullopt means that none was given, which is distinct from an empty one.
std::string table(const std::vector<proto::ProcessInfo>& processes, std::optional<std::string> filter) {
    return testing::printed_process_table(&list_processes, processes, filter);
}

std::string blanks(std::size_t n) { return std::string(n, ' '); }

// "进程名 (EXE)" is 9 characters: 21 blanks fill it to 30, one separates.
const std::string kHeader = "\nPID" + blanks(5) + " 进程名 (EXE)" + blanks(22) + "完整物理路径\n" + std::string(90, '-') + "\n";

TEST(ListProcesses, TableWithPaddedColumnsLongNamesWholeAndUnreadablePaths) {
    // At 39 characters the name is wider than its 30-column field: it is printed uncut, followed
    // by the single separating blank, and its path moves to the right.
    const std::string long_name = "a-process-name-of-forty-characters.exe!";
    auto odd = proc("odd", std::nullopt, 9);
    // This path is present but cannot be shown as text, and it must print the same placeholder as
    // a path that is absent.
    odd.path = testing::not_unicode_path("/tmp/", "");
    auto out = table({proc("code.exe", "/usr/share/code/code", 7), proc(long_name, std::nullopt, 123456789),
                      proc("浏览器.exe", "/opt/浏览器", 42), odd},
                     std::nullopt);
    // The PID column is 8 wide plus one blank, so "7" takes 8 blanks, while the nine-digit PID
    // overflows and keeps just the separator. Names fill 30 plus one: "code.exe" is 8 + 23 = 31.
    // "浏览器.exe" is 7 + 24 = 31, so padding counts characters, not UTF-8 bytes. Rows keep the order
    // of the input; they are not sorted by PID.
    EXPECT_EQ(out, kHeader +
                       "7" + blanks(8) + "code.exe" + blanks(23) + "/usr/share/code/code\n"
                       "123456789 " + long_name + " <无读取权限或系统核心进程>\n"
                       "42" + blanks(7) + "浏览器.exe" + blanks(24) + "/opt/浏览器\n"
                       "9" + blanks(8) + "odd" + blanks(28) + "<无读取权限或系统核心进程>\n"
                       "\n共发现 4 个运行中的进程。\n");
}

TEST(ListProcesses, FilterIsCaseInsensitiveAndCountsOnlyKeptRows) {
    std::vector<proto::ProcessInfo> all = {proc("msedge.exe", "C:/e/msedge.exe", 1), proc("code.exe", std::nullopt, 2),
                                           proc("MSEdgeWebView2.exe", std::nullopt, 3)};
    auto kept = table(all, std::string("EDGE"));
    EXPECT_NE(kept.find("1        msedge.exe "), std::string::npos);
    EXPECT_NE(kept.find("3        MSEdgeWebView2.exe "), std::string::npos);
    EXPECT_EQ(kept.find("code.exe"), std::string::npos);
    EXPECT_NE(kept.find("共发现 2 个运行中的进程。"), std::string::npos);

    // With no row left, the header and the closing count are still printed.
    EXPECT_EQ(table(all, std::string("nothing")), kHeader + "\n共发现 0 个运行中的进程。\n");
    // An empty filter is contained in every name, so all three rows stay.
    EXPECT_NE(table(all, std::string()).find("共发现 3 个"), std::string::npos);
}

// Process and target go in exactly as given, without any normalising. The closing line of 51 signs
// is longer than the runs in the title, which lets a later test find it and insert a line in front
// of it.
std::string rule_result(const std::string& process, const std::string& target, const std::string& rule,
                        const std::string& outbound) {
    return "\n================ 规则匹配测试结果 ================\n"
           "测试进程: " + process + "\n测试目标: " + target + "\n命中规则: [" + rule + "]\n出站动作: [" + outbound +
           "]\n" + std::string(51, '=') + "\n\n";
}

TEST(TestRule, PrintsTheMatchedRuleAndOutboundForTheTargetAsTyped) {
    TempFolder dir;
    auto config = dir.write("config.yaml", testing::sample_config());
    struct Case {
        std::string process, target, rule, outbound;
    };
    const std::vector<Case> cases = {
        {"CODE.EXE", "www.google.com:443", "编辑器", "proxy-http"},
        {"x.exe", "gateway:8443", "网关", "direct"},
        {"x.exe", "gateway", "Default", "proxy-http"},
        {"x.exe", "1.1.1.1:443", "地址", "direct"},
        {"", "1.1.1.2:443", "Default", "proxy-http"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        auto r = test_rule(out, TestRule{c.process, c.target, config});
        ASSERT_TRUE(r) << r.error().report();
        EXPECT_EQ(out.str(), rule_result(c.process, c.target, c.rule, c.outbound));
    }
}

TEST(TestRule, DefaultIsDirectWithoutOutbounds) {
    TempFolder dir;
    // Both lists are present but empty, which still loads; leaving out the `rules` key is an
    // error, as the next test shows. With no outbound to name, Default reports direct, where the
    // sample configuration gave proxy-http.
    auto config = dir.write("c.yaml", "tun: {}\ndns: {}\noutbounds: []\nrules: []\n");
    std::ostringstream out;
    ASSERT_TRUE(test_rule(out, TestRule{"a.exe", "x:1", config}));
    EXPECT_EQ(out.str(), rule_result("a.exe", "x:1", "Default", "direct"));
}

TEST(TestRule, ConfigurationErrorsCarryTheirContextAndPrintNothing) {
    TempFolder dir;
    auto missing = dir.path() / "missing.yaml";
    std::ostringstream out;
    auto r = test_rule(out, TestRule{"a.exe", "x:1", missing});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "读取配置文件 " + missing.string() + " 失败");
    EXPECT_EQ(r.error().chain().size(), 2u);

    // This file can be read, so the failure comes one step later, with the parsing context as its
    // message, and the root cause has to name the missing key.
    auto no_rules = dir.write("no-rules.yaml", "tun: {}\ndns: {}\noutbounds: []\n");
    r = test_rule(out, TestRule{"a.exe", "x:1", no_rules});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "解析配置文件 YAML 失败");
    EXPECT_NE(r.error().root_cause().find("rules"), std::string::npos) << r.error().root_cause();
    // Both failing calls wrote to the same stream, so this one check covers them both.
    EXPECT_EQ(out.str(), "");
}

TEST(LaunchProxyChoice, FirstOutboundWithTheTagAndOnlyWhenItIsSocks5) {
    auto socks = [](std::string tag, std::string server, std::uint16_t port) {
        return proto::OutboundConfig{std::move(tag), proto::OutboundProtocol::socks5({std::move(server), port, {}, {}})};
    };
    auto http = proto::OutboundConfig{"p", proto::OutboundProtocol::http({"10.0.0.9", 3128, {}, {}})};
    // The order is what is tested: "s" appears twice and the first, port 1080, must win, while the
    // HTTP "p" stands ahead of a SOCKS5 one with the same tag.
    std::vector<proto::OutboundConfig> outbounds = {http, socks("s", "10.0.0.5", 1080), socks("s", "10.0.0.6", 1),
                                                    socks("p", "10.0.0.7", 2)};
    EXPECT_EQ(proxy_address_for(outbounds, "s"), "10.0.0.5:1080");
    // The first "p" is HTTP: the search stops there, the default stays.
    EXPECT_EQ(proxy_address_for(outbounds, "p"), "127.0.0.1:10808");
    // No outbound carries this tag, so the default address is returned here too.
    EXPECT_EQ(proxy_address_for(outbounds, "direct"), "127.0.0.1:10808");
}

// Where a rule's outbound really goes, when that is not the outbound of its
// tag, and what the configuration reads but probably does not mean.
TEST(TestRule, SaysWhereAStrayOutboundGoesAndWarnsAboutMistakenKeys) {
    TempFolder dir;
    // The text ends inside the outbounds list, so a case can append further items at the same
    // indentation before `rules:` begins.
    const std::string head = "tun: {}\ndns: {}\noutbounds:\n  - {tag: direct, protocol: {type: Direct}}\n";
    const std::string socks = "  - {tag: socks, protocol: {type: Socks5, server: 192.0.2.1, port: 1080}}\n";
    // An empty line means that the plain block is expected with nothing added. In the local-socks
    // case the tag is configured with an address of its own, yet the report still names [socks],
    // the first proxy. The "block" tag is missing from the configuration and still counts as
    // known.
    struct Case {
        const char* what;
        std::string outbounds;
        std::string outbound;  // of the one rule
        std::string line;      // after "出站动作"
    } cases[] = {
        {"a typo", socks, "blokc", "实际出站: [socks] (出站 [blokc] 不存在，连接改走第一个代理出站)"},
        {"a typo without a proxy", "", "blokc", "实际出站: 无 (出站 [blokc] 不存在，且没有可用的代理出站，连接将被关闭)"},
        {"local-socks names the first proxy",
         socks + "  - {tag: local-socks, protocol: {type: Socks5, server: 192.0.2.2, port: 1080}}\n", "local-socks",
         "实际出站: [socks] (出站 [local-socks] 指向第一个代理出站)"},
        {"a configured tag", socks, "socks", ""},
        {"a built-in tag", "", "block", ""},
    };
    for (const auto& c : cases) {
        auto config = dir.write("c.yaml", head + c.outbounds + "rules:\n  - {name: r, applications: [app], outbound: " +
                                              c.outbound + "}\n");
        std::ostringstream out;
        ASSERT_TRUE(test_rule(out, TestRule{"app", "x:1", config})) << c.what;
        std::string want = rule_result("app", "x:1", "r", c.outbound);
        // The closing line is exactly 51 signs long, so rfind lands on its start and the extra
        // line goes between the outbound line and it.
        if (!c.line.empty()) want.insert(want.rfind(std::string(51, '=')), c.line + "\n");
        EXPECT_EQ(out.str(), want) << c.what;
    }

    auto config = dir.write("c.yaml", head + "rules:\n  - name: 浏览器\n    aplications: [chromium]\n"
                                             "    outbound: direct\n  - {name: later, ports: [80], outbound: block}\n");
    // The capture has to exist before test_rule runs in order to record its warning. The warning
    // goes to the log alone; the printed block stays the plain one.
    testing::LogCapture logs;
    std::ostringstream out;
    ASSERT_TRUE(test_rule(out, TestRule{"curl", "x:80", config}));
    // The misspelt rule is skipped, as the engine skips it: it is no
    // catch-all in front of the next one.
    EXPECT_EQ(logs.texts("corvanta"),
              (std::vector<std::string>{"规则 [浏览器] 中的未知键 `aplications` (第 7 行): 该规则已跳过，不匹配任何连接"}));
    EXPECT_EQ(out.str(), rule_result("curl", "x:80", "later", "block"));
}

// A rule that names programs by path never meets a bare name: the report
// says which of the rules above the match were not tried, and how to.
TEST(TestRule, NamesThePathRulesANameCannotMeet) {
    TempFolder dir;
    // Rules are tried from the top. For the bare name "curl" the third rule matches, so the two
    // above it can earn a note, while "below", also given by path, gets none because it was never
    // reached. The second rule mixes a path pattern with the bare name vim, and only the pattern
    // is reported.
    auto config = dir.write("c.yaml",
                            "tun: {}\ndns: {}\noutbounds:\n  - {tag: direct, protocol: {type: Direct}}\n"
                            "  - {tag: socks, protocol: {type: Socks5, server: 192.0.2.1, port: 1080}}\n"
                            "rules:\n"
                            "  - {name: by path, applications: [/usr/bin/curl], outbound: socks}\n"
                            "  - {name: windows path, applications: ['*\\chrome.exe; vim'], outbound: socks}\n"
                            "  - {name: by name, applications: [curl], outbound: block}\n"
                            "  - {name: below, applications: [/opt/curl], outbound: socks}\n");
    struct Case {
        std::string process, rule, outbound;
        std::vector<std::string> notes;
    };
    // The first note ends with a ready -p example, the wildcard one without. "/usr/local/bin/curl"
    // misses the full path of the first rule but still meets "by name" through its file name.
    const std::vector<Case> cases = {
        {"curl",
         "by name",
         "block",
         {"未测试: 规则 [by path] 的应用 \"/usr/bin/curl\" 只能按程序的完整路径命中，只给出名称的 -p 不会命中它；"
          "请用 -p 给出程序的完整路径再测试 (如 -p /usr/bin/curl)",
          "未测试: 规则 [windows path] 的应用 \"*\\chrome.exe\" 只能按程序的完整路径命中，只给出名称的 -p 不会命中它；"
          "请用 -p 给出程序的完整路径再测试"}},
        // Given as a path, every rule was tried.
        {"/usr/bin/curl", "by path", "socks", {}},
        {"/usr/local/bin/curl", "by name", "block", {}},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        ASSERT_TRUE(test_rule(out, TestRule{c.process, "x:1", config}));
        std::string want = rule_result(c.process, "x:1", c.rule, c.outbound);
        // Notes follow the finished block, one per line, in the order of the rules.
        for (const auto& note : c.notes) want += note + "\n";
        EXPECT_EQ(out.str(), want) << c.process;
    }
}

// `gui` ends as the desktop program ends: a failure there (refused rights,
// a start-up error) is no success here.
TEST(Gui, TheDesktopProgramsExitStatus) {
    TempFolder dir;
    for (int status : {0, 1, 101}) {
        const auto program = dir.write("desktop-" + std::to_string(status), "#!/bin/sh\nexit " + std::to_string(status) + "\n");
        // The script is started as a program, so the file needs its execute permission.
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        auto ran = run_desktop_program(program);
        // The conversion to bool is explicit, so it has to be spelled out to be compared. Only
        // status 0 may count as success; 1 and 101 must come back as errors carrying that number.
        EXPECT_EQ(bool(ran), status == 0) << status;
        if (!ran) {
            EXPECT_NE(ran.error().message().find("(退出码 " + std::to_string(status) + ")"), std::string::npos)
                << ran.error().message();
        }
    }
}

}  // namespace
}  // namespace corvanta::apps::cli
