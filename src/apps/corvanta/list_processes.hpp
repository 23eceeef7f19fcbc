// `corvanta list-processes`: the running processes as a table, to find the
// names that rules use.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "sniffer/process_sniffer.hpp"

namespace corvanta::apps::cli {

// The whole sub-command over the given process lookup; never fails.
void list_processes(std::ostream& out, sniffer::ProcessSniffer& sniffer, const std::optional<std::string>& filter);

}  // namespace corvanta::apps::cli
