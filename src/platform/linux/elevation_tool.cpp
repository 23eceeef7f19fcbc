#include "platform/linux/elevation_tool.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace corvanta::platform::desktop {

namespace {

// The program as PATH finds it for us: the first entry that holds an
// executable file of that name. posix_spawnp cannot tell "not installed"
// from "a folder in PATH we may not search" (EACCES, as for a user who kept
// root's PATH), which would send the user looking for an approval window.
std::optional<std::string> find_in_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    for (;;) {
        const auto colon = rest.find(':');
        std::string folder(rest.substr(0, colon));
        if (folder.empty()) folder = ".";
        const std::string candidate = folder + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace

RelaunchOutcome run_elevation_tool(const base::Command& command, const std::function<bool()>& copy_started) {
    const auto tool = find_in_path(command.program);
    if (!tool) return RelaunchOutcome::tool_missing;
    std::vector<std::string> texts{command.program};
    texts.insert(texts.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (::posix_spawn(&pid, tool->c_str(), nullptr, nullptr, argv.data(), environ) != 0) return RelaunchOutcome::failed;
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
