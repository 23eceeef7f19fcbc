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

// Ends the process at once with `code` (Windows: ExitProcess; Linux: _Exit):
// no static destructors and no exit handlers run, which a plain exit from a
// worker thread would run while the other threads still use those objects.
// Flush what must not be lost (the log) first.
[[noreturn]] void end_process_now(int code);

}  // namespace corvanta::platform
