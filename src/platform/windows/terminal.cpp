/*
 * Detects a console on standard output: GetConsoleMode fails for files and pipes.
 */
#include "platform/terminal.hpp"

#include <windows.h>

namespace corvanta::platform {

bool stdout_is_terminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

}  // namespace corvanta::platform
