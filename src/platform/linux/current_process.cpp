/*
 * Asks the kernel for the running process's id and executable, and ends the process on request.
 */
#include "platform/current_process.hpp"

#include <unistd.h>

#include <system_error>

namespace corvanta::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::filesystem::path> current_executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

// _exit runs no atexit handlers or static destructors and flushes no stdio buffers.
void end_process_now(int code) { ::_exit(code); }

}  // namespace corvanta::platform
