// Splitting a text into its lines, as HTTP heads and tool outputs are read.
#pragma once

#include <string_view>
#include <vector>

namespace corvanta::base {

// The lines of a text split at LF, each without its LF or CR LF.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace corvanta::base
