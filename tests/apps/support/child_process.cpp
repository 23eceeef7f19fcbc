/*
 * Starts programs with fork and execvp and gathers how they ended with waitpid. A background
 * program has its three streams on /dev/null; a running program writes into two pipes, which one
 * reader thread empties into strings shared under a mutex. The end of a run has a fixed order:
 * reap the child, join the reader, close the read ends, then hand out the text. A one-shot run is
 * construction followed directly by that end.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace corvanta::apps::testing {

using asio::ip::tcp;

std::uint16_t free_loopback_port() {
    asio::io_context io;
    // Port 0 makes the kernel pick an unused port. The acceptor closes on return, so nothing
    // reserves the number for the caller.
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

bool wait_until_listening(std::uint16_t port, int tries) {
    for (int i = 0; i < tries; ++i) {
        asio::io_context io;
        tcp::socket s(io);
        std::error_code ec;
        s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
        if (!ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

namespace {

// The pointers lead into the strings of `argv`, so that vector must stay alive and unchanged until
// execvp; the closing null marks the end of the list.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

BackgroundProgram::BackgroundProgram(std::vector<std::string> argv) {
    auto args = c_argv(argv);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    pid_ = pid;
}

BackgroundProgram::~BackgroundProgram() {
    // A failed fork leaves -1 here, and kill with -1 would signal every process we have permission
    // to signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

RunningProgram::RunningProgram(const ProgramRun& run) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the started programs; the dup2 copies on 1
    // and 2 do not carry the flag. When a pipe fails, pid_ stays -1 and finish returns an empty
    // result with status -1.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return;
    auto args = c_argv(run.argv);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        // A folder that cannot be entered ends the child with status 126, a program that cannot be
        // executed with 127.
        if (!run.work_dir.empty() && ::chdir(run.work_dir.c_str()) != 0) ::_exit(126);
        // Removal comes first, so a name in both lists ends up set.
        for (const auto& name : run.unset) ::unsetenv(name.c_str());
        for (const auto& [k, v] : run.env) ::setenv(k.c_str(), v.c_str(), 1);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    pid_ = pid;
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    reader_ = std::thread([this] {
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        int open_fds = 2;
        char buf[4096];
        while (open_fds > 0) {
            if (::poll(fds, 2, -1) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                // poll skips negative descriptors, which is how an ended pipe is retired. Any
                // event counts, not just POLLIN, because a hang-up must also lead to the read that
                // returns 0.
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    std::lock_guard g(mu_);
                    (i == 0 ? collected_.out : collected_.err).append(buf, std::size_t(n));
                } else {
                    fds[i].fd = -1;
                    --open_fds;
                }
            }
        }
    });
}

RunningProgram::~RunningProgram() {
    // With 0 seconds a child that is still running is killed at once. The call is also needed to
    // join the reader, since destroying a joinable std::thread terminates the process.
    if (!finished_) finish(0);
}

bool RunningProgram::wait_for_output(const std::string& text, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard g(mu_);
            if (collected_.out.find(text) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string RunningProgram::output_so_far() {
    std::lock_guard g(mu_);
    return collected_.out;
}

void RunningProgram::signal(int signo) {
    if (pid_ > 0) ::kill(pid_, signo);
}

ProgramOutput RunningProgram::finish(int seconds) {
    finished_ = true;
    if (pid_ <= 0) return {};
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // From here signal() does nothing, so it cannot hit a later process that was given the same
    // id.
    pid_ = -1;
    // Grandchildren (a browser the program started) may still hold the
    // pipes; the reader ends when they do.
    reader_.join();
    ::close(out_fd_);
    ::close(err_fd_);
    std::lock_guard g(mu_);
    // A child killed at the time limit by SIGKILL (9) reports 128 + 9 = 137.
    collected_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return collected_;
}

ProgramOutput run_program(const ProgramRun& run) {
    RunningProgram program(run);
    return program.finish(run.seconds);
}

std::filesystem::path corvanta_binary() { return std::filesystem::path(CORVANTA_BINARY_DIR) / "src/apps/corvanta"; }

}  // namespace corvanta::apps::testing
