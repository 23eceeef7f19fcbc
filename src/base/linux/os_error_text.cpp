/*
 * Copies the C library's message for an errno value into a string.
 */
#include "base/os_error_text.hpp"

#include <cstring>

namespace corvanta::base {

std::string os_error_text(int code) { return std::strerror(code); }

}  // namespace corvanta::base
