#include "platform/program_shell.hpp"

#include <csignal>

#include "platform/process_start.hpp"

namespace corvanta::platform {

// SIGTERM is never raised by Windows itself: Ctrl+C arrives as SIGINT.
std::vector<int> stop_signals() { return {SIGINT}; }

std::string program_file_name(std::string_view name) { return std::string(name) + ".exe"; }

void open_in_browser(const std::string& url) { (void)start_detached("cmd", {"/c", "start", url}); }

}  // namespace corvanta::platform
