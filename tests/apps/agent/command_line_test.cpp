// The command line of `corvanta-agent` as tables: what each command line
// yields, and which ones end the process with what status on which stream.
#include <gtest/gtest.h>

#include "apps/agent/agent_cli.hpp"

namespace corvanta::apps::agent {
using namespace host;
namespace {

ParseOutcome parse(std::vector<std::string> words) {
    words.insert(words.begin(), "/opt/agent/corvanta-agent");
    return parse_command_line(build_agent_cli_definition(), words);
}

TEST(AgentCommandLine, AcceptedCommandLinesYieldTheirVariantWithDefaults) {
    struct Case {
        std::vector<std::string> words;
        AgentCommand expected;
    };
    const std::vector<Case> cases = {
        {{"run"}, agent::Run{"agent.yaml"}},
        {{"run", "-c", "no/such/file.yaml"}, agent::Run{"no/such/file.yaml"}},
        {{"run", "--config", "配置.yaml"}, agent::Run{std::filesystem::path(u8"配置.yaml")}},
        {{"list-processes"}, ListProcesses{std::nullopt}},
        {{"list-processes", "-f", ""}, ListProcesses{std::string()}},
        {{"list-processes", "--filter", "CURL"}, ListProcesses{std::string("CURL")}},
        {{"test-rule", "-p", "curl"}, TestRule{"curl", "www.google.com:443", "agent.yaml"}},
        {{"test-rule", "--target", "[::1]:80", "-p", "git", "-c", "a.yaml"}, TestRule{"git", "[::1]:80", "a.yaml"}},
        {{"test-rule", "-p", "", "-t", ""}, TestRule{"", "", "agent.yaml"}},
    };
    for (const auto& c : cases) {
        auto outcome = parse(c.words);
        auto* parsed = std::get_if<ParsedCommand>(&outcome);
        ASSERT_NE(parsed, nullptr) << ::testing::PrintToString(c.words) << std::get<ParseExit>(outcome).text;
        EXPECT_EQ(to_agent_command(*parsed), c.expected) << ::testing::PrintToString(c.words);
    }
}

TEST(AgentCommandLine, UsageErrorsEndWithStatusTwoOnStandardError) {
    const std::vector<std::vector<std::string>> cases = {
        {"test-proxy"},                          // a sub-command of `corvanta` only
        {"gui"},
        {"launch"},
        {"Run"},
        {"run", "-c", ""},                       // empty path
        {"run", "-c", "a.yaml", "-c", "b.yaml"},  // option given twice
        {"run", "-c"},                           // option without its value
        {"run", "--version"},                    // version on the program only
        {"run", "now"},
        {"test-rule"},                           // missing --process
        {"test-rule", "-t", "a:1"},
        {"test-rule", "-p", "\xc3\x28"},         // not UTF-8
        {"list-processes", "-f", "a", "-f", "b"},
        {"--config", "a.yaml"},
    };
    for (const auto& words : cases) {
        auto outcome = parse(words);
        auto* done = std::get_if<ParseExit>(&outcome);
        ASSERT_NE(done, nullptr) << ::testing::PrintToString(words);
        EXPECT_EQ(done->status, 2) << ::testing::PrintToString(words);
        EXPECT_TRUE(done->to_stderr) << ::testing::PrintToString(words);
    }
    auto missing = std::get<ParseExit>(parse({"test-rule"}));
    EXPECT_NE(missing.text.find("--process"), std::string::npos) << missing.text;
}

TEST(AgentCommandLine, HelpVersionAndTheBareProgram) {
    struct Case {
        std::vector<std::string> words;
        int status;
        bool to_stderr;
        std::vector<std::string> must_contain;
    };
    const std::vector<Case> cases = {
        {{}, 2, true, {"Corvanta 分布式轻量探针端 (Linux/跨平台守护进程)", "Usage: corvanta-agent ", "\n  run ",
                       "\n  list-processes ", "\n  test-rule ", "\n  help "}},
        {{"-V"}, 0, false, {"corvanta-agent 0.1.0"}},
        {{"--version"}, 0, false, {"corvanta-agent 0.1.0"}},
        {{"help"}, 0, false, {"列出当前系统所有运行中的进程（用于免翻找目录与远程指派）", "测试特定 Linux 进程的规则分流结果"}},
        {{"run", "--help"},
         0,
         false,
         {"启动 Corvanta Agent 分流与嗅探守护服务", "-c,--config CONFIG=agent.yaml",
          "配置文件路径 (YAML 格式，若不存在则使用内建安全默认配置)"}},
        {{"help", "list-processes"}, 0, false, {"-f,--filter FILTER", "过滤关键词 (如 curl, git, python, docker)"}},
        {{"test-rule", "-h"},
         0,
         false,
         {"-p,--process PROCESS", "REQUIRED", "进程名称（如 curl, git, code-server）",
          "-t,--target TARGET=www.google.com:443", "目标访问地址（如 www.google.com:443）", "配置文件路径"}},
    };
    for (const auto& c : cases) {
        auto outcome = parse(c.words);
        auto* done = std::get_if<ParseExit>(&outcome);
        ASSERT_NE(done, nullptr) << ::testing::PrintToString(c.words);
        EXPECT_EQ(done->status, c.status) << ::testing::PrintToString(c.words);
        EXPECT_EQ(done->to_stderr, c.to_stderr) << ::testing::PrintToString(c.words);
        for (const auto& text : c.must_contain) {
            EXPECT_NE(done->text.find(text), std::string::npos)
                << ::testing::PrintToString(c.words) << " lacks " << text << "\n" << done->text;
        }
    }
    // The bare program's help names no sub-command of `corvanta`.
    const auto bare = std::get<ParseExit>(parse({})).text;
    EXPECT_EQ(bare.find("test-proxy"), std::string::npos);
    EXPECT_EQ(bare.find("/opt/agent"), std::string::npos);
}

}  // namespace
}  // namespace corvanta::apps::agent
