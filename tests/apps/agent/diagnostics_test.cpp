// `list-processes` and `test-rule` of the agent against expected text.
#include <gtest/gtest.h>

#include <sstream>

#include "apps/agent/diagnostics.hpp"
#include "fakes/fake_process_sniffer.hpp"
#include "support/native_path.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::apps::agent {
namespace {

using testing::TempFolder;
// Arguments in order: name, path (nullopt when unknown) and pid.
const auto proc = testing::process_info;

// Passes the address of list_processes to the shared printing helper and returns everything it
// printed, so a test can compare the table as one string, header and count line included.
std::string table(const std::vector<proto::ProcessInfo>& processes, std::optional<std::string> filter) {
    return testing::printed_process_table(&list_processes, processes, filter);
}

std::string blanks(std::size_t n) { return std::string(n, ' '); }

// "进程名" is 3 characters: 21 blanks fill it to 24, one separates.
const std::string kHeader =
    "\nPID" + blanks(5) + " 进程名" + blanks(22) + "可执行文件完整路径\n" + std::string(80, '-') + "\n";

// The pid column is filled to 8 and the name column to 24, with one blank after each. "7" gets 7 +
// 1 = 8 blanks, "python3.11" 14 + 1 = 15. A value longer than its column is not cut: the
// nine-digit pid and the 32-character name are each followed by the single blank alone. "浏览器"
// counts as 3 characters, not as its UTF-8 bytes, hence 21 + 1 = 22.
TEST(AgentListProcesses, ColumnsInCharactersLongValuesWholeUnreadablePaths) {
    const std::string long_name = "a-name-longer-than-24-characters";
    // Has a path, but one that is not Unicode text. Its row must end in the same placeholder as
    // the row of the process without a path.
    auto odd = proc("odd", std::nullopt, 9);
    odd.path = testing::not_unicode_path("/tmp/", "");
    auto out = table({proc("python3.11", "/usr/bin/python3.11", 7), proc(long_name, std::nullopt, 123456789),
                      proc("浏览器", "/opt/浏览器", 42), odd},
                     std::nullopt);
    EXPECT_EQ(out, kHeader +
                       "7" + blanks(8) + "python3.11" + blanks(15) + "/usr/bin/python3.11\n"
                       "123456789 " + long_name + " <系统核心或无权限读取>\n"
                       "42" + blanks(7) + "浏览器" + blanks(22) + "/opt/浏览器\n"
                       "9" + blanks(8) + "odd" + blanks(22) + "<系统核心或无权限读取>\n"
                       "\n共检索到 4 个运行中的进程。\n\n");
}

// The upper-case filter must find both "python.exe" and "Python311.exe", so filter and name are
// compared in the same case.
TEST(AgentListProcesses, FilterInLowerCaseOnNamesOnly) {
    testing::LogCapture logs;
    const std::vector<proto::ProcessInfo> all = {proc("python.exe", "/x/python.exe", 1), proc("bash", "/python/bash", 2),
                                                 proc("Python311.exe", std::nullopt, 3)};
    auto kept = table(all, std::string("PYTHON"));
    // The leading newline ties the match to the start of a row, so the pid is compared from its
    // first digit.
    EXPECT_NE(kept.find("\n1        python.exe "), std::string::npos) << kept;
    EXPECT_NE(kept.find("\n3        Python311.exe "), std::string::npos) << kept;
    // The path of bash contains "python"; its row would show up here if the filter looked at paths
    // as well.
    EXPECT_EQ(kept.find("bash"), std::string::npos) << kept;
    EXPECT_NE(kept.find("共检索到 2 个运行中的进程。"), std::string::npos);

    // Without a match the header is followed directly by the count line, and the call still prints
    // both. An empty filter, below, keeps all three processes.
    EXPECT_EQ(table(all, std::string("nothing")), kHeader + "\n共检索到 0 个运行中的进程。\n\n");
    EXPECT_NE(table(all, std::string()).find("共检索到 3 个"), std::string::npos);
    EXPECT_EQ(logs.texts("corvanta_agent").front(), "正在枚举当前系统运行中的进程清单...");
}

// Runs test_rule with a fake sniffer and returns what it printed. The error text is built only
// when the expectation fails, as gtest evaluates the streamed message only then, so done.error()
// is not touched on success.
std::string run_test_rule(const TestRule& args, testing::LogCapture& logs) {
    std::ostringstream out;
    auto done = test_rule(out, args, std::make_shared<testing::FakeProcessSniffer>());
    EXPECT_TRUE(done) << done.error().report();
    return out.str();
}

// The full expected output for one verdict. The process and target go in as given, rule and
// outbound in brackets, so a missing or extra line anywhere fails the comparison.
std::string report(const std::string& process, const std::string& target, const std::string& rule,
                   const std::string& outbound) {
    return "\n================ Linux Agent 规则裁决结果 ================\n测试应用: " + process + "\n目标访问: " + target +
           "\n命中规则: [" + rule + "]\n出站动作: [" + outbound + "]\n" + std::string(58, '=') + "\n\n";
}

// The file at `missing` is never written, so the built-in rules decide. A name has to match as a
// whole once lowered: "CURL" goes through the proxy, while "curl.exe" falls to the direct rule
// because its suffix is not dropped.
TEST(AgentTestRule, DefaultRulesByApplicationNameInLowerCase) {
    TempFolder dir;
    testing::LogCapture logs;
    const auto missing = dir.path() / "agent.yaml";
    struct Case {
        const char* process;
        const char* rule;
        const char* outbound;
    };
    const Case cases[] = {
        {"curl", "开发环境工具走代理", "local-socks"},  {"CURL", "开发环境工具走代理", "local-socks"},
        {"docker", "开发环境工具走代理", "local-socks"}, {"code-server", "开发环境工具走代理", "local-socks"},
        {"curl.exe", "默认直连出站", "direct"},        {"python3.11", "默认直连出站", "direct"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_test_rule({c.process, "www.google.com:443", missing}, logs),
                  report(c.process, "www.google.com:443", c.rule, c.outbound));
    }
    // A missing file logs nothing of loading, only the state's line.
    EXPECT_TRUE(logs.texts("corvanta_agent").empty());
    // Only the start of the generated agent id is compared; what follows "linux-agent-" is left
    // open.
    EXPECT_NE(logs.texts("corvanta_agent::daemon").front().find("初始化 Corvanta Linux Agent 探针 [linux-agent-"),
              std::string::npos);
}

TEST(AgentTestRule, TargetsAreDomainsForTheRulesAndPrintedAsTyped) {
    TempFolder dir;
    testing::LogCapture logs;
    // by-ip stands first and is the one rule that blocks, so if it ever matched, the report would
    // show "block" instead of "direct".
    const auto config = dir.write("agent.yaml",
                                  "agent_id: t1\n"
                                  "outbounds: []\n"
                                  "rules:\n"
                                  "  - {name: by-ip, target_ips: [1.1.1.1], outbound: block}\n"
                                  "  - {name: by-domain, domains: ['*.example.com'], outbound: direct}\n"
                                  "  - {name: by-port, ports: ['8443'], outbound: direct}\n");
    // target_ips never match a domain target, even one written as an address.
    EXPECT_EQ(run_test_rule({"x", "1.1.1.1:443", config}, logs), report("x", "1.1.1.1:443", "Default", "direct"));
    // A target without a port is accepted, and the domain rule decides it.
    EXPECT_EQ(run_test_rule({"x", "api.example.com", config}, logs), report("x", "api.example.com", "by-domain", "direct"));
    // No domain rule fits other.test, so the port taken from the typed text picks by-port.
    EXPECT_EQ(run_test_rule({"x", "other.test:8443", config}, logs), report("x", "other.test:8443", "by-port", "direct"));
    EXPECT_EQ(logs.texts("corvanta_agent::daemon").front(), "初始化 Corvanta Linux Agent 探针 [t1]...");
}

TEST(AgentTestRule, ConfigurationErrorsPrintNothing) {
    TempFolder dir;
    testing::LogCapture logs;
    std::ostringstream out;
    // Calls test_rule directly, since run_test_rule expects success. "rules: 5" is well-formed
    // YAML with a number where a list belongs, so the failure comes from reading the
    // configuration, before the first line of the report is written.
    auto failed = test_rule(out, {"curl", "a:1", dir.write("agent.yaml", "rules: 5\n")},
                            std::make_shared<testing::FakeProcessSniffer>());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "解析 Agent 配置 YAML 失败");
    EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace corvanta::apps::agent
