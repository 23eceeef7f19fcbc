// Running external programs (netsh, route, reg, ip, gsettings, ...).
//
// Core code builds argument lists and hands them to a CommandRunner; the real
// runner lives in the platform layer, tests use a recording runner
// (tests/fakes) to check the exact argument lists without starting anything.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

namespace corvanta::base {

struct CommandOutput {
    int exit_code = 0;  // -1 when the program ended by a signal
    std::string stdout_text;
    std::string stderr_text;
    bool success() const { return exit_code == 0; }
};

struct Command {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const Command&) const = default;
};

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // Starts the program without a shell and without a console window, waits
    // for it and collects its output. Only a failure to start it is an error;
    // a non-zero exit status is reported in the output.
    virtual Result<CommandOutput> run(const Command& command) = 0;
};

}  // namespace corvanta::base
