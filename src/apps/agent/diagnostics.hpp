// The agent's one-shot sub-commands: `list-processes` (the processes as the
// agent's lookup sees them) and `test-rule` (which rule and outbound the
// agent's rules give a process and target, without connecting anywhere).
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "apps/agent/agent_cli.hpp"
#include "base/result.hpp"
#include "sniffer/process_sniffer.hpp"

namespace corvanta::apps::agent {

// The table of processes whose name contains the filter (compared in lower
// case); never fails.
void list_processes(std::ostream& out, sniffer::ProcessSniffer& sniffer, const std::optional<std::string>& filter);

// Loads the configuration without the `run` log lines, builds the agent's
// state and prints the decision for the named process (pid 99999) connecting
// from 127.0.0.1:34567 to the target, read as host::kAgentTargetReading.
base::Result<void> test_rule(std::ostream& out, const TestRule& args,
                             std::shared_ptr<sniffer::ProcessSniffer> sniffer = nullptr);

}  // namespace corvanta::apps::agent
