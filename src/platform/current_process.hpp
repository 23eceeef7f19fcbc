// The running process itself: its identifier, as the process lookup reports
// owners, and the file it was started from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace corvanta::platform {

// Windows: GetCurrentProcessId; Linux: getpid.
std::uint32_t current_process_id();

// The program's own file (Windows: GetModuleFileNameW; Linux:
// /proc/self/exe); no value when it cannot be found.
std::optional<std::filesystem::path> current_executable_path();

}  // namespace corvanta::platform
