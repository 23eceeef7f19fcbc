// A computer made of a set of existing paths, environment variables, a
// recording command runner and a list of recorded program starts.
#pragma once

#include <map>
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
};

class FakeLauncherHost final : public launcher::LauncherHost {
public:
    explicit FakeLauncherHost(launcher::HostRules rules) : rules_(rules) {}

    launcher::HostRules rules() const override { return rules_; }
    bool exists(const std::string& path) override {
        asked.push_back(path);
        return files.count(path) > 0 || folders.count(path) > 0;
    }
    std::optional<std::string> env(const std::string& name) override {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    }
    base::CommandRunner& runner() override { return commands; }
    void create_directories(const std::string& path) override { folders.insert(path); }
    base::Result<std::uint32_t> start(const std::string& path, const std::vector<std::string>& args) override {
        if (start_error) return base::Error(*start_error);
        started.push_back({path, args});
        return 4242u;
    }

    std::set<std::string> files;
    std::set<std::string> folders;
    std::map<std::string, std::string> vars;
    RecordingCommandRunner commands;
    std::optional<std::string> start_error;
    std::vector<std::string> asked;  // every path whose existence was asked
    std::vector<StartedProgram> started;

private:
    launcher::HostRules rules_;
};

}  // namespace corvanta::testing
