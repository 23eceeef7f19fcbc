// The system's own text for one of its error codes: the back end of
// Error::from_system_error, one per system (linux/, windows/).
#pragma once

#include <string>

namespace corvanta::base {

// errno texts on Linux; on Windows the message table's text for a Win32 or
// Winsock code (what std::system_category and Asio hold there), in UTF-8,
// without the line break that ends it. Empty when the system has none.
std::string os_error_text(int code);

}  // namespace corvanta::base
