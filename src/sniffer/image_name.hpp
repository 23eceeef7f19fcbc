// Process names as the Windows process functions hand them over: UTF-16
// executable names from Toolhelp entries, full image paths, and the two
// pseudo processes that have no image at all.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/model.hpp"

namespace corvanta::sniffer {

// The executable name of a Toolhelp process entry: the units up to the first
// zero, at most 260 of them, converted lossily.
std::string toolhelp_exe_name(std::span<const char16_t> units);

// The file name of a full image path (its last component, "\" and "/" both
// separating), or "unknown.exe" when it has none or it is not valid Unicode.
std::string image_file_name(std::u16string_view path);

// "System Idle Process" for pid 0 and "System" for pid 4, without a path;
// nothing for every other pid. These two are never opened.
std::optional<proto::ProcessInfo> pseudo_process_info(std::uint32_t pid);

}  // namespace corvanta::sniffer
