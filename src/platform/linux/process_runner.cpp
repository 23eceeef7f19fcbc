// Child processes on Linux: posix_spawnp without a shell. Every descriptor
// above standard error is closed in the child, whether or not its owner set
// close-on-exec (Asio's sockets do not), so children never hold our sockets.
// The child leads a process group of its own, so that a run past its time
// limit can end it together with whatever it started.
#include "platform/process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/unique_fd.hpp"

extern char** environ;

namespace corvanta::platform {
namespace {

using base::Command;
using base::CommandOutput;
using base::Error;
using base::Result;

Result<std::array<UniqueFd, 2>> make_pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return Error::from_errno(errno);
    return std::array<UniqueFd, 2>{UniqueFd(p[0]), UniqueFd(p[1])};
}

using Clock = std::chrono::steady_clock;

// Reads both pipes until both reach end of file; polling both keeps a child
// that fills one pipe while we wait on the other from blocking forever.
// False when the deadline passed first (the pipes are then left as they are).
bool drain(UniqueFd& out, UniqueFd& err, std::string& out_text, std::string& err_text, Clock::time_point deadline) {
    char buf[4096];
    while (out.get() >= 0 || err.get() >= 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
        int n = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return true;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            UniqueFd& fd = i == 0 ? out : err;
            std::string& text = i == 0 ? out_text : err_text;
            ssize_t r = ::read(fd.get(), buf, sizeof buf);
            if (r > 0) {
                text.append(buf, std::size_t(r));
            } else if (r == 0 || errno != EINTR) {
                fd.reset();
            }
        }
    }
    return true;
}

void wait_for_end(pid_t pid, int& status) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&a_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&a_); }
    posix_spawn_file_actions_t* get() { return &a_; }

private:
    posix_spawn_file_actions_t a_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ::posix_spawnattr_init(&a_); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&a_); }
    posix_spawnattr_t* get() { return &a_; }

private:
    posix_spawnattr_t a_;
};

class PosixProcessRunner final : public base::CommandRunner {
public:
    explicit PosixProcessRunner(std::chrono::milliseconds limit) : limit_(limit) {}

    Result<CommandOutput> run(const Command& command) override {
        auto out_pipe = make_pipe();
        if (!out_pipe) return std::move(out_pipe).error();
        auto err_pipe = make_pipe();
        if (!err_pipe) return std::move(err_pipe).error();
        auto& [out_r, out_w] = *out_pipe;
        auto& [err_r, err_w] = *err_pipe;

        SpawnActions actions;
        // dup2 clears close-on-exec on the copies; everything else above 2 goes.
        ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_adddup2(actions.get(), out_w.get(), 1);
        ::posix_spawn_file_actions_adddup2(actions.get(), err_w.get(), 2);
        ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(command.program.c_str()));
        for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);

        // A group of its own (group id = its pid), which the time limit ends.
        SpawnAttributes attributes;
        ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP);
        ::posix_spawnattr_setpgroup(attributes.get(), 0);

        const auto deadline = Clock::now() + limit_;
        pid_t pid = 0;
        int rc = ::posix_spawnp(&pid, command.program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
        out_w.reset();
        err_w.reset();
        if (rc != 0) return Error::from_errno(rc);

        CommandOutput output;
        int status = 0;
        auto kill_group = [&] {
            ::kill(-pid, SIGKILL);
            wait_for_end(pid, status);
            return Error(fmt::format("{} did not end within {} ms and was killed", command.program, limit_.count()));
        };
        if (!drain(out_r, err_r, output.stdout_text, output.stderr_text, deadline)) return kill_group();
        // The output has ended; the child may still be on its way out.
        for (;;) {
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) break;
            if (r < 0 && errno != EINTR) return Error::from_errno(errno);
            if (Clock::now() >= deadline) return kill_group();
            if (r == 0) ::usleep(2000);
        }
        output.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return output;
    }

private:
    std::chrono::milliseconds limit_;
};

}  // namespace

std::unique_ptr<base::CommandRunner> make_process_runner(std::chrono::milliseconds time_limit) {
    return std::make_unique<PosixProcessRunner>(time_limit);
}

}  // namespace corvanta::platform
