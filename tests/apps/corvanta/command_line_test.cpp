// The command line of `corvanta` as a table: what each command line yields,
// and which ones end the process with what status on which stream.
#include <gtest/gtest.h>

#include "apps/corvanta/cli_args.hpp"

namespace corvanta::apps::cli {
using namespace host;
namespace {

// Feeds word lists to the program's own command definition and checks which alternative of
// ParseOutcome comes back. A ParsedCommand goes on through to_cli_command and the resulting
// CliCommand is compared whole; a ParseExit is checked for its status, its stream and its text.
// The tests share parse, which puts a program path in front of the words, as argv would have it,
// and asks for the definition again on each call. It takes the words by value, so the case tables
// stay as written for the failure messages.
ParseOutcome parse(std::vector<std::string> words) {
    words.insert(words.begin(), "/usr/local/bin/corvanta");
    return parse_command_line(build_cli_definition(), words);
}

// The expected command spells out its fields, defaulted ones included, so a changed default breaks
// the rows that leave that option out.
struct Accepted {
    std::vector<std::string> words;
    CliCommand expected;
};

TEST(CommandLine, AcceptedCommandLinesYieldTheirVariantWithDefaults) {
    // An empty value is not a missing one: `-f ""` yields an engaged empty string where no -f
    // yields nullopt, and `-p ""` satisfies the required process. Ports 0 and 65535 are both ends
    // of the accepted range. The app of `launch` may stand before or after the options.
    const std::vector<Accepted> cases = {
        {{"run"}, cli::Run{"config.yaml"}},
        {{"run", "-c", "conf/a.yaml"}, cli::Run{"conf/a.yaml"}},
        {{"run", "--config=/etc/x y.yaml"}, cli::Run{"/etc/x y.yaml"}},
        {{"list-processes"}, ListProcesses{std::nullopt}},
        {{"list-processes", "-f", ""}, ListProcesses{std::string()}},
        {{"list-processes", "--filter", "EDGE"}, ListProcesses{std::string("EDGE")}},
        {{"test-rule", "-p", "msedge.exe"}, TestRule{"msedge.exe", "www.google.com:443", "config.yaml"}},
        {{"test-rule", "-p", ""}, TestRule{"", "www.google.com:443", "config.yaml"}},
        {{"test-rule", "-t", "1.1.1.1:443", "--process", "a.exe", "-c", "b.yaml"},
         TestRule{"a.exe", "1.1.1.1:443", "b.yaml"}},
        {{"test-proxy"}, TestProxy{"127.0.0.1", 10808}},
        {{"test-proxy", "-p", "0"}, TestProxy{"127.0.0.1", 0}},
        {{"test-proxy", "--port", "65535", "-s", "proxy.example"}, TestProxy{"proxy.example", 65535}},
        {{"launch"}, Launch{"msedge.exe", "https://api.ipify.org", "config.yaml"}},
        {{"launch", "chrome.exe", "-u", "https://example.com"}, Launch{"chrome.exe", "https://example.com", "config.yaml"}},
        {{"launch", "-c", "c.yaml", "chrome.exe"}, Launch{"chrome.exe", "https://api.ipify.org", "c.yaml"}},
        {{"gui"}, Gui{}},
    };
    for (const auto& c : cases) {
        auto outcome = parse(c.words);
        auto* parsed = std::get_if<ParsedCommand>(&outcome);
        // The message is evaluated only when the assertion fails, and then the outcome holds a
        // ParseExit, so std::get cannot throw. front() needs each row to have at least one word.
        ASSERT_NE(parsed, nullptr) << c.words.front() << " " << std::get<ParseExit>(outcome).text;
        EXPECT_EQ(to_cli_command(*parsed), c.expected) << testing::PrintToString(c.words);
    }
}

TEST(CommandLine, UsageErrorsEndWithStatusTwoOnStandardError) {
    // The port rows sit just outside the accepted range. Cut to 16 bits, 65536 would become 0 and
    // -1 would become 65535, both accepted in the table above, so the range has to be checked
    // before the value is narrowed.
    const std::vector<std::vector<std::string>> cases = {
        {"serve"},                                   // unknown sub-command
        {"RUN"},                                     // names match exactly
        {"ru"},                                      // no abbreviation
        {"run", "--verbose"},                        // unknown option
        {"run", "extra"},                            // extra bare word
        {"run", "-c"},                               // option without its value
        {"run", "-c", "a.yaml", "-c", "b.yaml"},     // option given twice
        {"run", "-c", ""},                           // empty path
        {"run", "--version"},                        // version on the program only
        {"test-rule"},                               // missing required --process
        {"test-rule", "-t", "x:1"},                  // still missing --process
        {"test-proxy", "-p", "65536"},
        {"test-proxy", "-p", "-1"},
        {"test-proxy", "-p", "port"},
        {"test-proxy", "-p", ""},
        {"launch", "--app", "chrome.exe"},           // app is positional only
        {"launch", "a.exe", "b.exe"},                // two bare words
        {"gui", "now"},
        {"gui", "-c", "x"},
        {"list-processes", "-f", "\xff\xfe"},        // text that is not UTF-8
        {"help", "nothing-like-this"},
        {"--bogus"},
    };
    for (const auto& words : cases) {
        auto outcome = parse(words);
        auto* done = std::get_if<ParseExit>(&outcome);
        // A failed ASSERT leaves the whole test, so the rows after it are not tried; the EXPECT
        // lines below let the loop go on.
        ASSERT_NE(done, nullptr) << testing::PrintToString(words);
        EXPECT_EQ(done->status, 2) << testing::PrintToString(words);
        EXPECT_TRUE(done->to_stderr) << testing::PrintToString(words);
        // Only the presence of a message is checked here, so its wording can change freely.
        EXPECT_FALSE(done->text.empty()) << testing::PrintToString(words);
    }
}

TEST(CommandLine, NoSubcommandShowsTheProgramHelpOnStandardErrorWithStatusTwo) {
    auto outcome = parse({});
    auto& done = std::get<ParseExit>(outcome);
    EXPECT_EQ(done.status, 2);
    EXPECT_TRUE(done.to_stderr);
    // The line break, two blanks and trailing blank tie each name to the start of its own entry in
    // the list; a bare "run" could also be found inside other text.
    for (const char* name : {"run", "list-processes", "test-rule", "test-proxy", "launch", "gui", "help"}) {
        EXPECT_NE(done.text.find(std::string("\n  ") + name + " "), std::string::npos) << name;
    }
    EXPECT_NE(done.text.find("跨平台进程级透明分流与分布式代理系统"), std::string::npos);
    // The usage line shows the file name the program was started by.
    EXPECT_NE(done.text.find("Usage: corvanta "), std::string::npos);
    // parse passes a full path as the first word, so this fails if the directory part reaches the
    // help text.
    EXPECT_EQ(done.text.find("/usr/local/bin"), std::string::npos);
}

TEST(CommandLine, HelpAndVersionGoToStandardOutputWithStatusZero) {
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> must_contain;
    };
    // `help NAME` and `NAME --help` are both covered. The defaults shown after the equals sign,
    // such as 10808 for the port, are the same ones the accepted table expects, so help text and
    // behaviour must change together.
    const std::vector<Case> cases = {
        {{"--version"}, {"corvanta 0.1.0"}},
        {{"-V"}, {"corvanta 0.1.0"}},
        {{"--help"}, {"launch", "gui"}},
        {{"help"}, {"test-proxy", "测试代理服务器连通性与往返时延（类似 ProxyChecker）"}},
        {{"help", "run"}, {"corvanta run", "-c,--config CONFIG=config.yaml", "配置文件路径 (YAML 格式)"}},
        {{"help", "test-proxy"}, {"-s,--server SERVER=127.0.0.1", "-p,--port PORT=10808", "代理端口", "只测试 SOCKS5 代理"}},
        {{"test-proxy", "--help"}, {"测试代理服务器连通性与往返时延（类似 ProxyChecker）", "只测试 SOCKS5 代理"}},
        {{"test-rule", "-h"},
         {"-p,--process PROCESS", "REQUIRED", "目标地址（如 1.1.1.1:443 或 www.google.com:443）",
          "-t,--target TARGET=www.google.com:443"}},
        {{"launch", "--help"}, {"APP", "程序名称或可执行文件名（如 msedge.exe、chrome.exe）", "-u,--url URL"}},
    };
    for (const auto& c : cases) {
        auto outcome = parse(c.words);
        auto* done = std::get_if<ParseExit>(&outcome);
        ASSERT_NE(done, nullptr) << testing::PrintToString(c.words);
        EXPECT_EQ(done->status, 0);
        EXPECT_FALSE(done->to_stderr);
        for (const auto& text : c.must_contain) {
            EXPECT_NE(done->text.find(text), std::string::npos) << testing::PrintToString(c.words) << " lacks " << text
                                                                 << "\n" << done->text;
        }
    }
}

}  // namespace
}  // namespace corvanta::apps::cli
