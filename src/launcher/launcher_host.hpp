// What the application launcher needs of the computer it runs on: file
// existence, environment variables, the `where` tool, folder creation and the
// start of a visible program. The real host is the running system; tests
// hand in a fake file system and command runner, which is how the Windows
// search rules are checked on every host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/command_runner.hpp"
#include "base/result.hpp"
#include "platform/process_start.hpp"

namespace corvanta::launcher {

// Which system's rules the launcher follows for install folders, the search
// tool and the profile folder.
enum class HostRules { Windows, Linux };

class LauncherHost {
public:
    virtual ~LauncherHost() = default;

    virtual HostRules rules() const = 0;
    // Whether anything (file, folder, ...) exists at the UTF-8 path.
    virtual bool exists(const std::string& path) = 0;
    // The variable's value when it is set and valid UTF-8.
    virtual std::optional<std::string> env(const std::string& name) = 0;
    // Runs hidden tools such as `where`.
    virtual base::CommandRunner& runner() = 0;
    // Creates the folder and its missing parents; failures are not reported.
    virtual void create_directories(const std::string& path) = 0;
    // Starts the program visibly without waiting; its process identifier.
    // With `who` the program gets that requester's rights
    // (platform::start_detached_for), without it ours.
    virtual base::Result<std::uint32_t> start(const std::string& path, const std::vector<std::string>& args,
                                              const std::optional<platform::Requester>& who) = 0;
    // The home folder of `who` when it is another user than ours (Linux);
    // nothing otherwise.
    virtual std::optional<std::string> home_of(const platform::Requester& who) = 0;
};

// The computer the process runs on, with its own system's rules.
LauncherHost& system_launcher_host();

}  // namespace corvanta::launcher
