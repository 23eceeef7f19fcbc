// How a fatal start-up error is shown (log record, log file, message box):
// the error's multi-line form and, when call-stack capture is on
// (CORVANTA_BACKTRACE set to anything but "0"), the call stack.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"

namespace corvanta::apps::gui {

bool backtrace_enabled();

// The message, "Caused by:" with the causes, and with a backtrace given
// "Stack backtrace:" and the call stack.
std::string startup_error_text(const base::Error& error, const std::optional<std::string>& backtrace);

}  // namespace corvanta::apps::gui
