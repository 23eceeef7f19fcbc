// The agent's one-shot sub-commands: `list-processes` (the processes as the
// agent's lookup sees them) and `test-rule` (which rule and outbound the
// agent's rules give a process and target, without connecting anywhere).
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "apps/agent/agent_cli.hpp"
#include "base/result.hpp"
#include "proto/model.hpp"
#include "sniffer/process_sniffer.hpp"

namespace corvanta::apps::agent {

// The table of processes whose name contains the filter (compared in lower
// case); never fails.
void list_processes(std::ostream& out, sniffer::ProcessSniffer& sniffer, const std::optional<std::string>& filter);

// A `test-rule` target, always a domain target: the text before the first
// colon is the host, the second colon-separated piece the port (443 when it
// is not a decimal port, or without a colon), so an IPv6 address with colons
// does not read as an address.
proto::DomainTarget parse_rule_target(std::string_view text);

// Loads the configuration without the `run` log lines, builds the agent's
// state and prints the decision for the named process (pid 99999) connecting
// from 127.0.0.1:34567 to the target.
base::Result<void> test_rule(std::ostream& out, const TestRule& args,
                             std::shared_ptr<sniffer::ProcessSniffer> sniffer = nullptr);

}  // namespace corvanta::apps::agent
