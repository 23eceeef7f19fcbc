// Visible child processes on Linux: posix_spawnp with the standard streams
// shared and every other descriptor closed in the child (Asio's sockets are
// not close-on-exec).
#include "platform/process_start.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace corvanta::platform {
namespace {

struct Detachment {
    const std::filesystem::path* dir = nullptr;  // run there, in a session of its own
};

base::Result<pid_t> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                          Detachment detach = {}) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    if (detach.dir != nullptr) {
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addchdir_np(&actions, detach.dir->c_str());
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    }
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::string file = program.string();
    std::vector<char*> argv;
    argv.push_back(file.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, file.c_str(), &actions, &attributes, argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return base::Error::from_errno(rc);
    return pid;
}

void wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

base::Result<std::uint32_t> start_detached(const std::filesystem::path& program,
                                           const std::vector<std::string>& args) {
    auto pid = spawn(program, args);
    if (!pid) return std::move(pid).error();
    pid_t child = *pid;
    std::thread([child] { wait_for(child); }).detach();
    return static_cast<std::uint32_t>(child);
}

base::Result<std::uint32_t> start_hidden_detached(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  const std::filesystem::path& dir) {
    auto pid = spawn(program, args, {&dir});
    if (!pid) return std::move(pid).error();
    pid_t child = *pid;
    std::thread([child] { wait_for(child); }).detach();
    return static_cast<std::uint32_t>(child);
}

base::Result<void> start_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args) {
    auto pid = spawn(program, args);
    if (!pid) return std::move(pid).error();
    wait_for(*pid);
    return base::ok();
}

}  // namespace corvanta::platform
