// `corvanta-agent` listening on 0.0.0.0 for clients on another computer: a
// second network namespace joined by a veth pair stands for that computer
// (192.0.2.1), the agent's namespace for this one (192.0.2.2), where a
// loopback-only service (a web server on 127.0.0.1:9090, as a hub's control
// API would be) must stay out of every client's reach. Both namespaces
// are deleted afterwards.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/network_namespace.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::apps::agent {
namespace {

using testing::BackgroundProgram;
using testing::ProgramRun;
using testing::RunningProgram;
using testing::TempFolder;

class AgentForRemoteClients : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
        if (!testing::have_program("curl") || !testing::have_program("python3"))
            GTEST_SKIP() << "curl or python3 is not installed (scripts/deps.sh)";
        const std::string tag = "cvrc" + std::to_string(::getpid());
        here = std::make_unique<testing::ScopedNetworkNamespace>(tag + "h");
        remote = std::make_unique<testing::ScopedNetworkNamespace>(tag + "r");
        ASSERT_TRUE(here->created() && remote->created());
        ASSERT_TRUE(testing::join_by_veth(here->name(), "192.0.2.2/24", remote->name(), "192.0.2.1/24"));
    }

    testing::ProgramOutput run_in(const testing::ScopedNetworkNamespace& ns, std::vector<std::string> argv) {
        return testing::run_program_in_namespace(ns.name(), std::move(argv), 30);
    }
    pid_t listener_pid(int port) { return testing::listener_pid(here->name(), port); }
    static int open_descriptors(pid_t pid) {
        int n = 0;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    }

    std::unique_ptr<testing::ScopedNetworkNamespace> here, remote;
};

TEST_F(AgentForRemoteClients, ThisComputerIsOutOfReachAndSilentClientsAreLetGo) {
    TempFolder dir;
    std::filesystem::create_directories(dir.path() / "site");
    std::ofstream(dir.path() / "site" / "f") << "loopback only\n";
    BackgroundProgram loopback_service(testing::in_network_namespace(
        here->name(), {"python3", "-m", "http.server", "9090", "--bind", "127.0.0.1", "--directory",
                       (dir.path() / "site").string()}));
    BackgroundProgram remote_service(testing::in_network_namespace(
        remote->name(), {"python3", "-m", "http.server", "8000", "--bind", "192.0.2.1", "--directory",
                         (dir.path() / "site").string()}));
    const auto config = dir.write("agent.yaml",
                                  "agent_id: remote-e2e\nlisten_addr: 0.0.0.0:1080\nwatchdog_interval_secs: 60\n"
                                  "outbounds:\n  - tag: direct\n    protocol: {type: Direct}\nrules: []\n");
    RunningProgram agent(ProgramRun{testing::in_network_namespace(
                                        here->name(), {testing::corvanta_agent_binary().string(), "run", "-c",
                                                       config.string()}),
                                    dir.path(), {{"NO_COLOR", "1"}}, {}, 120});
    ASSERT_TRUE(agent.wait_for_output("监听于 SOCKS/分流中枢: 0.0.0.0:1080\n")) << agent.output_so_far();
    for (int i = 0; i < 100 && (listener_pid(9090) == 0 ||
                                run_in(*remote, {"curl", "-s", "-m", "2", "http://192.0.2.1:8000/f"}).status != 0);
         ++i)
        ::usleep(100000);
    const pid_t agent_pid = listener_pid(1080);
    ASSERT_NE(agent_pid, 0);

    auto through_agent = [](const std::string& url) {
        return std::vector<std::string>{"curl", "-sS", "-m", "10", "--socks5", "192.0.2.2:1080", url};
    };
    // The remote client is refused twice (REP 0x02, which curl shows as
    // "(2)"), and reaches what the agent may relay to.
    for (int i = 0; i < 2; ++i) {
        auto refused = run_in(*remote, through_agent("http://127.0.0.1:9090/f"));
        EXPECT_NE(refused.status, 0);
        EXPECT_EQ(refused.out, "");
        EXPECT_NE(refused.err.find("SOCKS5 connection to 127.0.0.1. (2)"), std::string::npos) << refused.err;
    }
    auto own_address = run_in(*remote, through_agent("http://192.0.2.2:9090/f"));
    EXPECT_NE(own_address.status, 0);
    auto allowed = run_in(*remote, through_agent("http://192.0.2.1:8000/f"));
    EXPECT_EQ(allowed.out, "loopback only\n") << allowed.err;
    // A client on this computer is refused its own loopback too (the agent's
    // rights are not its own), and reaches the other computer.
    auto local = run_in(*here, {"curl", "-sS", "-m", "10", "--socks5", "127.0.0.1:1080", "http://127.0.0.1:9090/f"});
    EXPECT_EQ(local.out, "");
    EXPECT_NE(local.err.find("SOCKS5 connection to 127.0.0.1. (2)"), std::string::npos) << local.err;
    auto local_out = run_in(*here, {"curl", "-sS", "-m", "10", "--socks5", "127.0.0.1:1080", "http://192.0.2.1:8000/f"});
    EXPECT_EQ(local_out.out, "loopback only\n") << local_out.err;

    // 300 remote clients connect and stay silent: the agent lets them go
    // within its 10 s handshake limit, while they still hold on.
    for (int i = 0; i < 50 && open_descriptors(agent_pid) > 64; ++i) ::usleep(100000);
    const int before = open_descriptors(agent_pid);
    RunningProgram silent(ProgramRun{
        testing::in_network_namespace(
            remote->name(),
            {"python3", "-c",
             "import socket, time\n"
             "held = [socket.create_connection(('192.0.2.2', 1080)) for _ in range(300)]\n"
             "print('held', flush=True)\n"
             "time.sleep(40)\n"}),
        {}, {}, {}, 60});
    ASSERT_TRUE(silent.wait_for_output("held\n", 30)) << silent.output_so_far();
    int during = 0;
    for (int i = 0; i < 50 && during < before + 250; ++i) {
        during = open_descriptors(agent_pid);
        ::usleep(20000);
    }
    EXPECT_GE(during, before + 250) << "the silent clients were not all accepted";
    int after = during;
    for (int i = 0; i < 150 && after > before + 2; ++i) {
        ::usleep(100000);
        after = open_descriptors(agent_pid);
    }
    EXPECT_LE(after, before + 2) << "descriptors " << before << " -> " << during << " -> " << after;

    agent.signal(SIGINT);
    const auto out = agent.finish(20).out;
    std::size_t warnings = 0;
    for (auto at = out.find("拒绝远程客户端 192.0.2.1 访问本机地址"); at != std::string::npos;
         at = out.find("拒绝远程客户端 192.0.2.1 访问本机地址", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 1u) << out;
    EXPECT_NE(out.find(" WARN corvanta_agent::daemon: 拒绝远程客户端 192.0.2.1 访问本机地址 [127.0.0.1:9090]\n"),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace corvanta::apps::agent
