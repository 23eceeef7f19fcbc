// The command line of `corvanta-agent`: its definition and the parse result.
// It shares the parser wrapper with `corvanta` but no definition.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "apps/host/command_line.hpp"

namespace corvanta::apps::agent {

struct Run {
    std::filesystem::path config;
    bool operator==(const Run&) const = default;
};
struct ListProcesses {
    std::optional<std::string> filter;  // an empty filter is a present one
    bool operator==(const ListProcesses&) const = default;
};
struct TestRule {
    std::string process;
    std::string target;
    std::filesystem::path config;
    bool operator==(const TestRule&) const = default;
};

using AgentCommand = std::variant<Run, ListProcesses, TestRule>;

struct Cli {
    AgentCommand command;
};

// The complete definition handed to the parser.
host::ProgramSpec build_agent_cli_definition();

// The sub-command of a parsed command line.
AgentCommand to_agent_command(const host::ParsedCommand& parsed);

// Parses the process's command line; prints help, version or the usage error
// and ends the process when the command line does not name a runnable
// sub-command.
Cli parse_agent_args(int argc, char** argv);

}  // namespace corvanta::apps::agent
