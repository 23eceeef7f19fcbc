// The command line of `corvanta-agent`: its definition and the parse result.
// It shares the parser wrapper and the common sub-commands with `corvanta`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "apps/host/command_line.hpp"
#include "apps/host/common_commands.hpp"

namespace corvanta::apps::agent {

using host::ListProcesses;
using host::Run;
using host::TestRule;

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
