// `corvanta list-processes`: the running processes as a table, to find the
// names that rules use.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "proto/model.hpp"
#include "sniffer/process_sniffer.hpp"

namespace corvanta::apps::cli {

// The processes whose lower-cased name contains the lower-cased filter, in
// their order; all of them without a filter or with an empty one.
std::vector<proto::ProcessInfo> filter_processes(const std::vector<proto::ProcessInfo>& processes,
                                                 const std::optional<std::string>& filter);

// Header, dashed line, one row per process and the count line.
void print_process_table(std::ostream& out, const std::vector<proto::ProcessInfo>& processes);

// The whole sub-command over the given process lookup; never fails.
void list_processes(std::ostream& out, sniffer::ProcessSniffer& sniffer, const std::optional<std::string>& filter);

}  // namespace corvanta::apps::cli
