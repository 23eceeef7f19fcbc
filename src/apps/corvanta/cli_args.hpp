// The command line of `corvanta`: its definition and the parse result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "apps/host/command_line.hpp"
#include "apps/host/common_commands.hpp"
#include "apps/host/public_host.hpp"

namespace corvanta::apps::cli {

// Public host behind the default `test-rule --target` and the test flow of
// `launch` (whose default start page is launcher::kIpEchoUrl).
using host::kDefaultTarget;
using host::kPublicWebHost;

using host::ListProcesses;
using host::Run;
using host::TestRule;
struct TestProxy {
    std::string server;
    std::uint16_t port = 0;
    bool operator==(const TestProxy&) const = default;
};
struct Launch {
    std::string app;
    std::string url;
    std::filesystem::path config;
    bool operator==(const Launch&) const = default;
};
struct Gui {
    bool operator==(const Gui&) const = default;
};

using CliCommand = std::variant<Run, ListProcesses, TestRule, TestProxy, Launch, Gui>;

struct Cli {
    CliCommand command;
};

// The complete definition handed to the parser.
host::ProgramSpec build_cli_definition();

// The sub-command of a parsed command line.
CliCommand to_cli_command(const host::ParsedCommand& parsed);

// Parses the process's command line; prints help, version or the usage error
// and ends the process when the command line does not name a runnable
// sub-command.
Cli parse_cli_args(int argc, char** argv);

}  // namespace corvanta::apps::cli
