/*
 * Starts other programs for tests, collects what they print and makes sure they are ended and
 * reaped. One kind runs silently until its object is destroyed; the other has both output streams
 * piped to a reader thread, which appends to a shared result under a mutex. Callers can poll that
 * result or signal the child while it runs. Finishing waits for the child, kills it when time runs
 * out, then joins the reader before handing the result over.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace corvanta::testing {

namespace {

// The pointers lead into `strings`, so that vector must stay alive and unchanged while they are
// used. The closing null marks the end of the list for exec.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Our environment without `unset`, with `set` added or replaced. Built
// before the fork: between fork and exec only async-signal-safe calls.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& set,
                                           const std::vector<std::string>& unset) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // An entry without '=' counts as a name in full.
        const std::string name = entry.substr(0, entry.find('='));
        bool drop = set.count(name) > 0;
        for (const auto& u : unset) drop = drop || u == name;
        if (!drop) out.push_back(entry);
    }
    // Added last, so a name that is in both `set` and `unset` ends up set.
    for (const auto& [k, v] : set) out.push_back(k + "=" + v);
    return out;
}

// Waits up to `patience` for the child's end, then kills it; reaps it either
// way and returns the wait status.
int reap(pid_t pid, std::chrono::milliseconds patience) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // With WNOHANG, 0 means the child is still running. The check comes before the deadline, so a
    // patience of 0 still accepts a child that has already ended and kills any other at once.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

}  // namespace

bool have_program(const std::string& name) { return !which(name).empty(); }

std::filesystem::path which(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return {};
    std::string p = path;
    std::size_t start = 0;
    while (start <= p.size()) {
        std::size_t colon = p.find(':', start);
        std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // Empty PATH elements are skipped rather than taken as the current directory.
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return {};
}

BackgroundProgram::BackgroundProgram(std::vector<std::string> argv) {
    auto args = c_strings(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // pid_ is stored only on success, so the destructor has nothing to stop after a failed start.
    if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
}

BackgroundProgram::~BackgroundProgram() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // The program gets two seconds to react to SIGTERM before reap() kills it.
    reap(pid_, std::chrono::seconds(2));
}

RunningProgram::RunningProgram(const ProgramRun& run) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the new program. The copies made by dup2
    // do not carry the flag, so its streams 1 and 2 stay open.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return;
    }
    // A copy, because exec takes non-const strings and `run` is const.
    std::vector<std::string> argv = run.argv;
    auto args = c_strings(argv);
    std::vector<std::string> env = child_environment(run.env, run.unset);
    auto envp = c_strings(env);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        // 126 reports a failed change of directory and 127 a failed exec. _exit skips the exit
        // handlers and stdio buffers copied from the parent.
        if (!run.work_dir.empty() && ::chdir(run.work_dir.c_str()) != 0) ::_exit(126);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent's write ends are closed by now; kept open, they would stop the reader from ever
    // seeing end of file.
    if (pid < 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return;
    }
    pid_ = pid;
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    // One thread drains both pipes, so a child that fills one of them is not blocked while the
    // other is being read.
    reader_ = std::thread([this] {
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        int open_fds = 2;
        char buf[4096];
        while (open_fds > 0) {
            // There is no timeout, so this is an interrupted or failed poll, and it is tried
            // again.
            if (::poll(fds, 2, -1) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    std::lock_guard g(mu_);
                    (i == 0 ? collected_.out : collected_.err).append(buf, std::size_t(n));
                } else {
                    // poll ignores negative descriptors, so the other stream goes on alone until
                    // it ends too.
                    fds[i].fd = -1;
                    --open_fds;
                }
            }
        }
    });
}

RunningProgram::~RunningProgram() {
    // Kills a child that is still running and joins the reader; destroying a joinable thread would
    // terminate the process.
    if (!finished_) finish(0);
}

// Searches all standard output so far, so text split between two reads is still found. The lock is
// released before each sleep to let the reader append.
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
    const int status = reap(pid_, std::chrono::seconds(seconds));
    // Later signals become no-ops instead of reaching a process that reuses the id, and a second
    // finish() returns an empty result.
    pid_ = -1;
    // Grandchildren (a browser the program started) may still hold the
    // pipes; the reader ends when they do.
    reader_.join();
    ::close(out_fd_);
    ::close(err_fd_);
    std::lock_guard g(mu_);
    // Death by signal is reported as shells do it: a child killed at the deadline by SIGKILL, 9,
    // gives 137.
    collected_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return collected_;
}

ProgramOutput run_program(const ProgramRun& run) {
    RunningProgram program(run);
    return program.finish(run.seconds);
}

std::filesystem::path corvanta_binary() { return std::filesystem::path(CORVANTA_BINARY_DIR) / "src/apps/corvanta"; }

std::filesystem::path corvanta_agent_binary() {
    return std::filesystem::path(CORVANTA_BINARY_DIR) / "src/apps/corvanta-agent";
}

std::filesystem::path corvanta_gui_binary() {
    return std::filesystem::path(CORVANTA_BINARY_DIR) / "src/apps/corvanta-gui";
}

}  // namespace corvanta::testing
