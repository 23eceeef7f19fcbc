/*
 * Starts peer programs for tests, finds out whether they are installed and waits until they accept
 * connections. A ChildProcess owns one process id from spawn to reaping. A successful spawn does
 * not mean the program is listening yet, so wait_for_listener polls its port.
 */
#include "support/child_process.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

extern char** environ;

namespace corvanta::proxy::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    // posix_spawnp finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // On failure `pid_` stays -1, which makes started() false and the destructor do nothing.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Allows about 1 s (50 × 20 ms) for a voluntary exit; after that SIGKILL, which cannot be
    // ignored, lets the blocking waitpid finish.
    for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

bool have_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string p = path;
    std::size_t start = 0;
    while (start <= p.size()) {
        std::size_t colon = p.find(':', start);
        std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return false;
}

bool wait_for_listener(std::uint16_t port) {
    asio::io_context io;
    for (int i = 0; i < 250; ++i) {
        asio::ip::tcp::socket s(io);
        std::error_code ec;
        s.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
        // The successful probe is a real connection, which the program sees opened and closed.
        if (!ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace corvanta::proxy::testing
