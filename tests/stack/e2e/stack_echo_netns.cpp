// The stack against a real peer, the Linux kernel: stack_echo serves a TUN
// device inside a network namespace this test creates, and a Python client
// in the same namespace talks TCP to arbitrary addresses routed into it.
// The namespace (and with it the device and its routes) is removed on every
// way out of the test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace {

// Forks stack_echo into a fresh network namespace, lets a Python client in the same namespace talk
// to it, and judges the run by the client's exit codes, the kernel's TCP counters and the child's
// closing line. Set-up steps build on each other: namespace, child process, TUN device, then
// addresses and routes. The fixture's members record how far set-up came, so tear-down can tell
// what there is to undo.
const std::string kClient = std::string(CORVANTA_SOURCE_DIR) + "/tests/stack/e2e/echo_client.py";

// A status of -1 covers both a shell that could not be started and one ended by a signal, so a
// comparison with 0 fails either way.
struct CommandResult {
    int status = -1;
    std::string output;
};

CommandResult run(const std::string& command) {
    CommandResult r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    std::array<char, 4096> buf{};
    while (std::fgets(buf.data(), buf.size(), p) != nullptr) r.output += buf.data();
    // Reading to end of file comes first; pclose then waits for the shell and yields a wait
    // status, not an exit code: on Linux, code 2 arrives as 0x200.
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

class StackEchoNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
        ns_ = "cv-stack-echo-" + std::to_string(::getpid());
        echo_log_ = "/tmp/" + ns_ + ".log";
        ASSERT_EQ(run(std::string(CORVANTA_SOURCE_DIR "/scripts/test-netns.sh add ") + ns_ + " " +
                      std::to_string(::getpid()))
                      .status,
                  0);
        // Set after the script has succeeded, so a failed add does not lead to a delete in
        // TearDown.
        ns_made_ = true;
        ASSERT_EQ(in_ns("ip link set lo up").status, 0);

        echo_pid_ = ::fork();
        ASSERT_GE(echo_pid_, 0);
        // The child must leave through exec or _exit; falling through would run the rest of the
        // test a second time. ip netns exec replaces itself with the program, so echo_pid_ is the
        // pid of stack_echo and receives the signals directly.
        if (echo_pid_ == 0) {
            const int out = ::open(echo_log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) ::dup2(out, STDOUT_FILENO);
            ::execlp("ip", "ip", "netns", "exec", ns_.c_str(), STACK_ECHO_BIN, kTun, "900", "1500",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The device exists once the program has opened it.
        bool up = false;
        for (int i = 0; i < 100 && !up; ++i) {
            up = in_ns(std::string("ip link show ") + kTun).status == 0;
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(up) << "stack_echo did not create " << kTun;
        // The link goes up first because the kernel refuses IPv4 routes over a device that is
        // down. nodad skips duplicate address detection, so the address does not start out
        // tentative.
        for (const std::string& cmd :
             {std::string("ip link set ") + kTun + " up", std::string("ip addr add 192.0.2.1/24 dev ") + kTun,
              std::string("ip -6 addr add 2001:db8::1/64 dev ") + kTun + " nodad",
              std::string("ip route add 198.51.100.0/24 dev ") + kTun,
              std::string("ip route add 203.0.113.0/24 dev ") + kTun,
              std::string("ip -6 route add 2001:db8:1::/64 dev ") + kTun}) {
            const CommandResult r = in_ns(cmd);
            ASSERT_EQ(r.status, 0) << cmd << ": " << r.output;
        }
    }

    // The child is stopped before the namespace is deleted, since a running process would keep the
    // namespace alive without its name. The log goes last because stop_echo reads it.
    void TearDown() override {
        stop_echo();
        if (ns_made_) run(std::string(CORVANTA_SOURCE_DIR "/scripts/test-netns.sh del ") + ns_);
        if (!echo_log_.empty()) ::unlink(echo_log_.c_str());
    }

    // Ends stack_echo and returns its closing line.
    std::string stop_echo() {
        if (echo_pid_ > 0) {
            ::kill(echo_pid_, SIGTERM);
            int st = 0;
            for (int i = 0; i < 100; ++i) {  // its drain takes 5 s at most
                // WNOHANG returns 0 while the child still runs. 100 rounds of 100 ms give 10 s,
                // twice the drain limit.
                if (::waitpid(echo_pid_, &st, WNOHANG) == echo_pid_) {
                    // A reaped pid may be reused by the system, so it must not be signalled again.
                    echo_pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (echo_pid_ > 0) {
                ::kill(echo_pid_, SIGKILL);
                ::waitpid(echo_pid_, &st, 0);
            } else {
                EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "stack_echo ended badly";
            }
        }
        // The child's stdout is a file and therefore fully buffered, so its closing line can be
        // counted on only after it has exited.
        return run("cat " + echo_log_).output;
    }

    CommandResult in_ns(const std::string& cmd) { return run("ip netns exec " + ns_ + " " + cmd); }

    CommandResult client(const std::string& args) { return in_ns("python3 " + kClient + " " + args); }

    // Absolute TCP counters of the namespace (fresh, so they count only this test).
    std::map<std::string, long long> counters() {
        std::map<std::string, long long> out;
        std::istringstream in(in_ns("nstat -asz").output);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;  // "#kernel"
            std::istringstream fields(line);
            std::string name;
            long long value = 0;
            if (fields >> name >> value) out[name] = value;
        }
        return out;
    }

    static constexpr const char* kTun = "cvse0";
    std::string ns_;
    std::string echo_log_;
    bool ns_made_ = false;
    pid_t echo_pid_ = -1;
};

TEST_F(StackEchoNamespace, KernelPeerEchoesBulkParallelAndShortConnections) {
    CommandResult r = client("bulk 198.51.100.7 443 50");
    EXPECT_EQ(r.status, 0) << r.output;
    std::printf("%s", r.output.c_str());
    r = client("bulk 2001:db8:1::5 8080 50");
    EXPECT_EQ(r.status, 0) << r.output;
    std::printf("%s", r.output.c_str());
    r = client("parallel 203.0.113.9 80 200 65536");
    EXPECT_EQ(r.status, 0) << r.output;
    std::printf("%s", r.output.c_str());
    r = client("short 198.51.100.200 7 2000");
    EXPECT_EQ(r.status, 0) << r.output;
    std::printf("%s", r.output.c_str());

    const auto c = counters();
    // Without this check a failed nstat would go unnoticed, because a missing counter reads as 0
    // below.
    ASSERT_FALSE(c.empty());
    for (const char* name : {"TcpInCsumErrors", "TcpInErrs", "TcpEstabResets", "TcpAttemptFails",
                             "TcpExtTCPAbortOnData", "TcpExtTCPAbortOnClose", "TcpExtTCPAbortOnMemory",
                             "TcpExtTCPAbortOnTimeout", "TcpExtTCPAbortOnLinger", "TcpExtTCPAbortFailed"}) {
        const auto it = c.find(name);
        const long long v = it == c.end() ? 0 : it->second;
        EXPECT_EQ(v, 0) << name;
    }

    // Every connection reached Closed and left the socket set (stack_echo
    // lets the last ones finish before it reports).
    const std::string summary = stop_echo();
    EXPECT_NE(summary.find(" open=0 "), std::string::npos) << summary;
    // 2202 is 1 + 1 for the bulk runs, 200 parallel and 2000 short connections. The trailing space
    // keeps a number such as 22020 from matching.
    EXPECT_NE(summary.find("connections=2202 "), std::string::npos) << summary;
}

}  // namespace
