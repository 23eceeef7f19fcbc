/*
 * Tells whether standard output is a terminal, not a file or pipe.
 */
#include "platform/terminal.hpp"

#include <unistd.h>

namespace corvanta::platform {

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace corvanta::platform
