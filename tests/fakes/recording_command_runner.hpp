// A command runner that starts nothing: it records every command and answers
// from a script of outputs (default: success with empty output). Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "base/command_runner.hpp"

namespace corvanta::testing {

class RecordingCommandRunner final : public base::CommandRunner {
public:
    base::Result<base::CommandOutput> run(const base::Command& command) override {
        std::lock_guard g(mu_);
        commands_.push_back(command);
        if (responder_) return responder_(command);
        return base::CommandOutput{};
    }
    // Decides the answer for each command.
    void respond_with(std::function<base::Result<base::CommandOutput>(const base::Command&)> f) {
        std::lock_guard g(mu_);
        responder_ = std::move(f);
    }
    std::vector<base::Command> commands() const {
        std::lock_guard g(mu_);
        return commands_;
    }
    void clear() {
        std::lock_guard g(mu_);
        commands_.clear();
    }

private:
    mutable std::mutex mu_;
    std::vector<base::Command> commands_;
    std::function<base::Result<base::CommandOutput>(const base::Command&)> responder_;
};

}  // namespace corvanta::testing
