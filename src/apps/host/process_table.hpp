// The process table that the console programs' `list-processes` prints:
// the processes kept by a name filter, then a header, a rule, one row per
// process and a count line. The programs differ only in their texts and
// column widths.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "proto/model.hpp"

namespace corvanta::apps::host {

// The processes whose lower-cased name contains the lower-cased filter, in
// their order; all of them without a filter or with an empty one. The image
// path is not searched.
std::vector<proto::ProcessInfo> filter_processes(const std::vector<proto::ProcessInfo>& processes,
                                                 const std::optional<std::string>& filter);

struct ProcessTableStyle {
    std::size_t pid_width = 8;   // in characters, not display columns
    std::size_t name_width = 24;
    std::string name_header;
    std::string path_header;
    std::size_t rule_width = 80;  // the dashed line under the header
    std::string unreadable_path;  // stands for an absent or undecodable path
    std::string count_before;     // "\n<before>N<after>" closes the table
    std::string count_after;
};

// An empty line, the header, the dashed line, one row per process (values
// longer than their column are printed whole) and the count line.
void print_process_table(std::ostream& out, const std::vector<proto::ProcessInfo>& processes,
                         const ProcessTableStyle& style);

}  // namespace corvanta::apps::host
