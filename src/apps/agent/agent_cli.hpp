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

// The definition (program, sub-commands, arguments), the variant of a
// parsed command line, and the whole parse, which ends the process itself
// for help, version and usage errors (host::parse_or_exit).
host::ProgramSpec build_agent_cli_definition();
AgentCommand to_agent_command(const host::ParsedCommand& parsed);
Cli parse_agent_args(int argc, char** argv);

}  // namespace corvanta::apps::agent
