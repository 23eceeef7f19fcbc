/*
 * Names the signals to stop on, passes program names through unchanged, and opens URLs with
 * xdg-open, ignoring the result.
 */
#include "platform/program_shell.hpp"

#include <csignal>

#include "platform/process_start.hpp"

namespace corvanta::platform {

std::vector<int> stop_signals() { return {SIGINT, SIGTERM}; }

std::string program_file_name(std::string_view name) { return std::string(name); }

void open_in_browser(const std::string& url) { (void)start_detached("xdg-open", {url}); }

}  // namespace corvanta::platform
