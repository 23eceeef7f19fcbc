/*
 * Joins the program and its arguments into one command line, escaping each argument but only
 * wrapping the program name.
 */
#include "platform/windows_command_line.hpp"

namespace corvanta::platform {

std::string quote_windows_argument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            // Held back until the next character shows whether they stand before a quote.
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // With one backslash pending, three are written before the quote: two read back as
            // one, the third escapes the quote.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    // Trailing backslashes would otherwise escape the closing quote.
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

std::string windows_command_line(const base::Command& command) {
    std::string line;
    if (command.program.find_first_of(" \t") != std::string::npos) {
        line = "\"" + command.program + "\"";
    } else {
        line = command.program;
    }
    for (const auto& a : command.args) {
        line.push_back(' ');
        line += quote_windows_argument(a);
    }
    return line;
}

}  // namespace corvanta::platform
