// The `corvanta-agent` binary as a user runs it on loopback: the bare
// command line, the error report of a busy port, an orderly stop on SIGINT
// and SIGTERM, and the process list finding a running curl.
#include <gtest/gtest.h>

#include <csignal>

#include "apps/host/text_columns.hpp"
#include "support/child_process.hpp"
#include "support/loopback.hpp"
#include "support/loopback_peers.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::apps::agent {
namespace {

using testing::ProgramOutput;
using testing::ProgramRun;
using testing::RunningProgram;
using testing::TempFolder;

// Puts the path of the binary in front, as the first element of the command line.
std::vector<std::string> agent_args(std::vector<std::string> args) {
    args.insert(args.begin(), testing::corvanta_agent_binary().string());
    return args;
}

// NO_COLOR keeps colour codes out of the output, so the tests can search for plain log lines.
ProgramOutput agent(std::vector<std::string> args, const std::filesystem::path& dir) {
    return testing::run_program(ProgramRun{agent_args(std::move(args)), dir, {{"NO_COLOR", "1"}}, {}, 20});
}

// Rules and outbounds are left out, so the defaults apply, logged later as 2 and 2. The long
// watchdog interval leaves only the status line written at start, with no repeats during a test.
std::filesystem::path write_config(const TempFolder& dir, const std::string& listen) {
    return dir.write("agent.yaml", "agent_id: prog\nlisten_addr: '" + listen + "'\nwatchdog_interval_secs: 3600\n");
}

// Without a subcommand the help text goes to stderr and stdout stays empty; an unknown subcommand
// gives the same status 2. The version is a normal result, on stdout with status 0.
TEST(AgentProgram, BareCommandLineAndUnknownSubcommands) {
    TempFolder dir;
    auto bare = agent({}, dir.path());
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_NE(bare.err.find("list-processes"), std::string::npos) << bare.err;
    EXPECT_EQ(agent({"gui"}, dir.path()).status, 2);
    auto version = agent({"-V"}, dir.path());
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "corvanta-agent 0.1.0\n");
}

TEST(AgentProgram, BusyPortIsTheBindErrorWithStatusOneAndNoReadyLine) {
    TempFolder dir;
    // Holds the port for the whole test, so the agent's own bind must fail.
    testing::SilentListener busy;
    const std::string listen = "127.0.0.1:" + std::to_string(busy.port());
    auto out = agent({"run", "-c", write_config(dir, listen).string()}, dir.path());
    EXPECT_EQ(out.status, 1);
    // Log lines go to stdout, so stderr can be compared as a whole. The number 98 is the Linux
    // code for an address in use.
    EXPECT_EQ(out.err, "Error: 绑定服务地址 " + listen + " 失败\n\nCaused by:\n    Address already in use (os error 98)\n");
    EXPECT_NE(out.out.find("加载 Agent 配置文件: "), std::string::npos) << out.out;
    // The ready line may appear only after a successful bind.
    EXPECT_EQ(out.out.find("已成功就绪"), std::string::npos) << out.out;

    // Writes over the same agent.yaml. An address without a port cannot be parsed, but is reported
    // under the same bind message with its own cause.
    auto no_port = agent({"run", "-c", write_config(dir, "127.0.0.1").string()}, dir.path());
    EXPECT_EQ(no_port.status, 1);
    EXPECT_EQ(no_port.err, "Error: 绑定服务地址 127.0.0.1 失败\n\nCaused by:\n    invalid socket address\n");
}

TEST(AgentProgram, StopsInOrderOnSigintAndSigterm) {
    // Each signal gets its own folder, port and process, so the second round does not depend on
    // how the first one ended.
    for (int signo : {SIGINT, SIGTERM}) {
        TempFolder dir;
        const std::uint16_t port = testing::free_loopback_port();
        const std::string listen = "127.0.0.1:" + std::to_string(port);
        RunningProgram program(ProgramRun{agent_args({"run", "-c", write_config(dir, listen).string()}), dir.path(),
                                          {{"NO_COLOR", "1"}}, {}, 30});
        // With an interval of 3600 s this line can only be the one written at start. It and the
        // listening port are both awaited, so that the signal meets a running service and not one
        // still starting.
        ASSERT_TRUE(program.wait_for_output(" INFO corvanta_agent::monitor: [Agent 看门狗] 状态: 正常 | 活动流: 0 | 累计: 0 "
                                            "(异常: 0) | 重连: 0 | 实时吞吐: ↓0 B/s, ↑0 B/s\n"))
            << program.output_so_far();
        ASSERT_TRUE(testing::wait_until_listening(port));
        program.signal(signo);
        auto out = program.finish(20);
        EXPECT_EQ(out.status, 0) << out.err;
        EXPECT_EQ(out.err, "");
        // Both signals must give the same lines, the "Ctrl+C" text included. Each line is searched
        // by itself, here for presence.
        for (const char* line : {" INFO corvanta_agent: 加载 Agent 配置文件: ",
                                 " INFO corvanta_agent::daemon: 初始化 Corvanta Linux Agent 探针 [prog]...\n",
                                 " INFO corvanta_agent::daemon: 当前搭载规则数量: 2 项 | 出站节点: 2 个\n",
                                 " INFO corvanta_agent: 捕获到退出信号 (Ctrl+C)，正在向 Agent 广播退出指令...\n",
                                 " INFO corvanta_agent::daemon: Agent 接收到关闭信号，正在优雅停止...\n",
                                 " INFO corvanta_agent::daemon: Corvanta Agent 进程安全退出。\n"}) {
            EXPECT_NE(out.out.find(line), std::string::npos) << line << "\n" << out.out;
        }
        EXPECT_NE(out.out.find(" INFO corvanta_agent::daemon: Corvanta Agent 已成功就绪，监听于 SOCKS/分流中枢: " + listen + "\n"),
                  std::string::npos)
            << out.out;
    }
}

TEST(AgentProgram, ProcessListFindsARunningCurlWhateverTheCase) {
    if (!testing::have_program("curl")) GTEST_SKIP() << "curl is not installed";
    TempFolder dir;
    testing::SilentListener silent;
    // Pointed at a listener that does not answer, curl stays alive while the list is taken; "-m
    // 30" ends it after 30 s at the latest.
    testing::BackgroundProgram curl({"curl", "-s", "-m", "30", "http://127.0.0.1:" + std::to_string(silent.port()) + "/"});
    ASSERT_TRUE(curl.started());
    // The row appears once the child has become curl (after its exec).
    const std::string row = host::pad_right(std::to_string(curl.pid()), 8) + " " + host::pad_right("curl", 24) + " ";
    ProgramOutput out;
    // No sleep is needed between attempts, as each one starts the agent anew and takes a fresh
    // list. The checks after the loop use the last output.
    for (int i = 0; i < 50; ++i) {
        out = agent({"list-processes", "-f", "CURL"}, dir.path());
        // The newline anchors the row at its pid: without it, pid 12 would also be found inside a
        // row for 112.
        if (out.out.find("\n" + row) != std::string::npos) break;
    }
    EXPECT_EQ(out.status, 0);
    EXPECT_NE(out.out.find("\n" + row), std::string::npos) << out.out;
    EXPECT_NE(out.out.find(" INFO corvanta_agent: 正在枚举当前系统运行中的进程清单...\n"), std::string::npos);
}

}  // namespace
}  // namespace corvanta::apps::agent
