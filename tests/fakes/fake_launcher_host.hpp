// A computer made of a set of existing paths, environment variables, a
// recording command runner and a list of recorded program starts.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/recording_command_runner.hpp"
#include "launcher/launcher_host.hpp"

namespace corvanta::testing {

struct StartedProgram {
    std::string path;
    std::vector<std::string> args;
    std::optional<platform::Requester> who;
};

class FakeLauncherHost final : public launcher::LauncherHost {
public:
    explicit FakeLauncherHost(launcher::HostRules rules) : rules_(rules) {}

    launcher::HostRules rules() const override { return rules_; }
    bool exists(const std::string& path) override {
        std::lock_guard lock(mu);
        asked.push_back(path);
        return files.count(path) > 0 || folders.count(path) > 0;
    }
    std::optional<std::string> env(const std::string& name) override {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    }
    base::CommandRunner& runner() override { return commands; }
    void create_directories(const std::string& path) override {
        std::lock_guard lock(mu);
        folders.insert(path);
    }
    base::Result<std::uint32_t> start(const std::string& path, const std::vector<std::string>& args,
                                      const std::optional<platform::Requester>& who) override {
        if (while_starting) while_starting();
        std::lock_guard lock(mu);
        if (start_error) return base::Error(*start_error);
        started.push_back({path, args, who});
        return 4242u;
    }
    std::optional<std::string> home_of(const platform::Requester& who) override {
        if (!who.uid) return std::nullopt;
        auto it = homes.find(*who.uid);
        if (it == homes.end()) return std::nullopt;
        return it->second;
    }

    std::set<std::string> files;
    std::set<std::string> folders;
    std::map<std::string, std::string> vars;
    RecordingCommandRunner commands;
    std::optional<std::string> start_error;
    std::vector<std::string> asked;  // every path whose existence was asked
    std::vector<StartedProgram> started;
    // Home folders of users other than ours, by user id.
    std::map<std::uint32_t, std::string> homes;
    // Runs at the start of every start call (a test holds callers there).
    std::function<void()> while_starting;
    std::mutex mu;

private:
    launcher::HostRules rules_;
};

}  // namespace corvanta::testing
