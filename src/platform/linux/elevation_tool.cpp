#include "platform/linux/elevation_tool.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace corvanta::platform::desktop {

RelaunchOutcome run_elevation_tool(const base::Command& command, const std::function<bool()>& copy_started) {
    std::vector<std::string> texts{command.program};
    texts.insert(texts.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (const int rc = ::posix_spawnp(&pid, command.program.c_str(), nullptr, nullptr, argv.data(), environ);
        rc != 0) {
        return rc == ENOENT ? RelaunchOutcome::tool_missing : RelaunchOutcome::failed;
    }
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) != 126 && WEXITSTATUS(status) != 127)
                return RelaunchOutcome::started;
            return RelaunchOutcome::failed;
        }
        if (done < 0 && errno != EINTR) return RelaunchOutcome::failed;
        if (copy_started()) return RelaunchOutcome::started;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace corvanta::platform::desktop
