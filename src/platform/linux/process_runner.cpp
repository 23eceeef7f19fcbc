// Child processes on Linux: posix_spawnp without a shell. Every descriptor
// above standard error is closed in the child, whether or not its owner set
// close-on-exec (Asio's sockets do not), so children never hold our sockets.
#include "platform/process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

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

// Reads both pipes until both reach end of file; polling both keeps a child
// that fills one pipe while we wait on the other from blocking forever.
void drain(UniqueFd& out, UniqueFd& err, std::string& out_text, std::string& err_text) {
    char buf[4096];
    while (out.get() >= 0 || err.get() >= 0) {
        pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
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
}

class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&a_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&a_); }
    posix_spawn_file_actions_t* get() { return &a_; }

private:
    posix_spawn_file_actions_t a_;
};

class PosixProcessRunner final : public base::CommandRunner {
public:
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

        pid_t pid = 0;
        int rc = ::posix_spawnp(&pid, command.program.c_str(), actions.get(), nullptr, argv.data(), environ);
        out_w.reset();
        err_w.reset();
        if (rc != 0) return Error::from_errno(rc);

        CommandOutput output;
        drain(out_r, err_r, output.stdout_text, output.stderr_text);

        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return Error::from_errno(errno);
        }
        output.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return output;
    }
};

}  // namespace

std::unique_ptr<base::CommandRunner> make_process_runner() {
    return std::make_unique<PosixProcessRunner>();
}

}  // namespace corvanta::platform
