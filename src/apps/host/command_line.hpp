// The command-line parser of the console programs (`corvanta`,
// `corvanta-agent`): a program hands over a declarative definition and gets
// back the chosen sub-command with its values, or the text to print and the
// exit status when the command line ends the process instead.
//
// Behaviour shared by every program:
//   - a sub-command is required; without one the program's help goes to
//     standard error with status 2 (no error message);
//   - every usage error (unknown sub-command or option, extra word, missing
//     or repeated value, bad port, empty path, text that is not UTF-8) ends
//     with status 2 on standard error;
//   - -h/--help on the program and each sub-command, -V/--version on the
//     program only, and a `help [SUB-COMMAND]` sub-command, all on standard
//     output with status 0.
// The parser library stays inside command_line.cpp: it is slow to compile.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvanta::apps::host {

enum class ValueKind {
    Text,  // any UTF-8 text, empty included
    Path,  // a file path: passed on unchanged, must not be empty
    Port,  // a decimal port number 0-65535 (base::parse_decimal_port)
};

struct ArgSpec {
    std::string id;          // the identifier the program reads the value by
    std::string short_flag;  // "-c", or empty
    std::string long_flag;   // "--config", or empty; no flag at all = positional
    std::string value_name;  // "CONFIG"
    std::string help;
    std::optional<std::string> default_value;  // text form; absent = no default
    bool required = false;
    ValueKind kind = ValueKind::Text;

    bool positional() const { return short_flag.empty() && long_flag.empty(); }
};

struct SubcommandSpec {
    std::string name;
    std::string about;
    std::vector<ArgSpec> args;
    // Printed below the sub-command's own help page only; empty for none.
    std::string footer = {};
};

struct ProgramSpec {
    std::string name;     // used in the version line
    std::string version;  // "0.1.0"
    std::string about;
    std::vector<SubcommandSpec> subcommands;
};

// A command line that names a sub-command with valid arguments.
struct ParsedCommand {
    std::string subcommand;
    // Every argument that was given or has a default, by identifier.
    std::map<std::string, std::string> values;

    // The value of an argument with a default or that was given.
    const std::string& text(const std::string& id) const { return values.at(id); }
    // An optional argument without a default: absent when not given.
    std::optional<std::string> optional_text(const std::string& id) const;
    // A Port argument (already checked by the parser).
    std::uint16_t port(const std::string& id) const;
};

// A command line that ends the process: what to print, where, and the status.
struct ParseExit {
    int status = 0;
    bool to_stderr = false;
    std::string text;
};

using ParseOutcome = std::variant<ParsedCommand, ParseExit>;

// Parses `argv` (argv[0] is the program's path; its file name is the name the
// usage lines show). Never prints and never ends the process.
ParseOutcome parse_command_line(const ProgramSpec& spec, const std::vector<std::string>& argv);

// As parse_command_line over the process's own arguments; for a ParseExit it
// prints the text and ends the process with its status.
ParsedCommand parse_or_exit(const ProgramSpec& spec, int argc, char** argv);

}  // namespace corvanta::apps::host
