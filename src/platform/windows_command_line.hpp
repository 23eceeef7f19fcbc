// How a Windows process receives its arguments: one command-line string that
// the child splits again with the C run time's rules (CommandLineToArgvW).
// Built by portable code so that the quoting is tested on every host.
#pragma once

#include <string>
#include <string_view>

#include "base/command_runner.hpp"

namespace corvanta::platform {

// One argument quoted so that the child's run time reads it back unchanged:
// plain when it is non-empty and has no blank, tab, newline or quote; else in
// double quotes, with a quote escaped as \" and the backslashes in front of a
// quote (or of the closing quote) doubled.
std::string quote_windows_argument(std::string_view arg);

// The program name (in quotes when it holds a blank or tab; program names are
// read without backslash escapes) followed by each quoted argument, separated
// by single blanks. UTF-8; the runner converts it to UTF-16.
std::string windows_command_line(const base::Command& command);

}  // namespace corvanta::platform
