// The running computer as the launcher sees it: its own system's rules and
// the real file system, environment and process start.
#include <filesystem>
#include <system_error>

#include "launcher/launcher_host.hpp"
#include "platform/environment.hpp"
#include "platform/host_system.hpp"
#include "platform/path_text.hpp"
#include "platform/process_runner.hpp"
#include "platform/process_start.hpp"

namespace corvanta::launcher {
namespace {

using platform::path_from_utf8;

class SystemLauncherHost final : public LauncherHost {
public:
    HostRules rules() const override {
        return platform::host_system() == platform::HostSystem::Windows ? HostRules::Windows : HostRules::Linux;
    }

    bool exists(const std::string& path) override {
        if (path.empty()) return false;
        std::error_code ec;
        return std::filesystem::exists(path_from_utf8(path), ec);
    }

    std::optional<std::string> env(const std::string& name) override { return platform::environment_variable(name); }

    base::CommandRunner& runner() override { return platform::system_command_runner(); }

    void create_directories(const std::string& path) override {
        std::error_code ec;
        std::filesystem::create_directories(path_from_utf8(path), ec);
    }

    base::Result<std::uint32_t> start(const std::string& path, const std::vector<std::string>& args,
                                      const std::optional<platform::Requester>& who) override {
        // The path was found as given (relative to the working directory);
        // a bare name must not be searched in PATH again when started.
        std::error_code ec;
        auto program = std::filesystem::absolute(path_from_utf8(path), ec);
        if (ec) program = path_from_utf8(path);
        return who ? platform::start_detached_for(*who, program, args) : platform::start_detached(program, args);
    }

    std::optional<std::string> home_of(const platform::Requester& who) override {
        auto home = platform::home_of_other_user(who);
        if (!home) return std::nullopt;
        return platform::path_to_utf8_lossy(*home);
    }
};

}  // namespace

LauncherHost& system_launcher_host() {
    // Holds no state: this computer's one host, shared by every caller.
    static SystemLauncherHost host;
    return host;
}

}  // namespace corvanta::launcher
