// The only file that includes CLI11.
#include "apps/host/command_line.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>

#include "base/decimal_port.hpp"
#include "base/path_display.hpp"
#include "base/utf8.hpp"
#include "platform/path_text.hpp"

namespace corvanta::apps::host {
namespace {

constexpr int kUsageStatus = 2;

// Ties an argument's definition to its CLI11 option, so that its value can be read after parsing.
// Both pointers are borrowed, from the caller's ProgramSpec and from the local CLI::App.
struct BoundArg {
    const ArgSpec* spec;
    CLI::Option* option;
};

struct BoundSubcommand {
    const SubcommandSpec* spec;
    CLI::App* app;
    std::vector<BoundArg> args;
};

// Builds the name string that CLI11 expects: "-c" and "--config" become "-c,--config", and a
// single flag stands alone. A positional argument gives its bare id, which CLI11 takes as
// positional because it has no dashes.
std::string flag_text(const ArgSpec& a) {
    if (a.positional()) return a.id;
    std::string names = a.short_flag;
    if (!a.long_flag.empty()) names += (names.empty() ? "" : ",") + a.long_flag;
    return names;
}

// A CLI11 check returns an empty string to accept the value and a message to reject it.
CLI::Validator validator_for(ValueKind kind) {
    switch (kind) {
        case ValueKind::Port:
            return CLI::Validator(
                [](std::string& value) -> std::string {
                    if (base::parse_decimal_port(value)) return {};
                    return "'" + value + "' is not a port number: a decimal number from 0 to 65535 is required";
                },
                "", "PORT");
        case ValueKind::Path:
            return CLI::Validator(
                [](std::string& value) -> std::string {
                    if (!value.empty()) return {};
                    return "a value is required but none was supplied";
                },
                "", "PATH");
        case ValueKind::Text:
            break;
    }
    // Accepts everything: the UTF-8 check for Text values comes after parsing, in
    // parse_command_line.
    return CLI::Validator([](std::string&) { return std::string(); }, "", "TEXT");
}

// For errors found once CLI11 has accepted the line. The caller passes the bare message, without
// prefix or line end.
ParseExit usage_error(std::string message) {
    return ParseExit{kUsageStatus, true, "error: " + std::move(message) + "\nRun with --help for more information.\n"};
}

// Falls back to the defined name when there is no argv[0], when it is empty, or when it has no
// file name, as with a path that ends in a slash.
std::string program_file_name(const ProgramSpec& spec, const std::vector<std::string>& argv) {
    if (argv.empty() || argv.front().empty()) return spec.name;
    auto name = base::path_display(platform::path_from_utf8(argv.front()).filename());
    return name.empty() ? spec.name : name;
}

}  // namespace

std::optional<std::string> ParsedCommand::optional_text(const std::string& id) const {
    auto it = values.find(id);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

std::uint16_t ParsedCommand::port(const std::string& id) const {
    // An id that was neither given nor has a default throws std::out_of_range from at(). A default
    // does not pass through the validator, so one that is not a port number gives 0 here.
    return base::parse_decimal_port(values.at(id)).value_or(0);
}

ParseOutcome parse_command_line(const ProgramSpec& spec, const std::vector<std::string>& argv) {
    CLI::App app(spec.about, program_file_name(spec, argv));
    app.set_version_flag("-V,--version", spec.name + " " + spec.version, "Print version");
    app.set_help_flag("-h,--help", "Print help");
    // Zero sub-commands are accepted at this point, so that an empty command line reaches the
    // branch below that returns the help text instead of a CLI11 error.
    app.require_subcommand(0, 1);

    std::vector<BoundSubcommand> bound;
    bound.reserve(spec.subcommands.size());
    for (const auto& sub_spec : spec.subcommands) {
        CLI::App* sub = app.add_subcommand(sub_spec.name, sub_spec.about);
        // The version option belongs to the program level only.
        sub->set_version_flag("");
        if (!sub_spec.footer.empty()) sub->footer(sub_spec.footer);
        BoundSubcommand b{&sub_spec, sub, {}};
        for (const auto& arg : sub_spec.args) {
            CLI::Option* opt = sub->add_option(flag_text(arg), arg.help);
            opt->type_name(arg.value_name);
            opt->expected(1);
            // A repeated option is an error, rather than one value quietly winning over the other.
            opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
            opt->check(validator_for(arg.kind));
            // This only sets the text that the help page shows; the value itself is filled in
            // after parsing, for options with a count of 0.
            if (arg.default_value) opt->default_str(*arg.default_value);
            if (arg.required) opt->required();
            b.args.push_back({&arg, opt});
        }
        bound.push_back(std::move(b));
    }
    // Kept out of `bound`, because it has no SubcommandSpec; it is therefore handled before the
    // search through `bound`.
    CLI::App* help_sub = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help_sub->set_version_flag("");
    CLI::Option* help_topic = help_sub->add_option("subcommand", "The subcommand whose help message to display");
    help_topic->type_name("COMMAND");

    // CLI11 takes the arguments in reverse order, without the program path.
    std::vector<std::string> rest;
    // For example, {"corvanta", "run", "-c", "x"} becomes {"x", "-c", "run"}. Counting from size()
    // down to 2 leaves out argv[0] and also copes with an empty argv.
    for (std::size_t i = argv.size(); i > 1; --i) rest.push_back(argv[i - 1]);

    std::ostringstream out, err;
    try {
        app.parse(rest);
    } catch (const CLI::ParseError& e) {
        // CLI11 also throws for help and version requests; exit() writes their text to `out` and
        // gives 0. Its various non-zero codes are all replaced by kUsageStatus.
        int status = app.exit(e, out, err);
        if (status == 0) return ParseExit{0, false, out.str()};
        return ParseExit{kUsageStatus, true, err.str()};
    }

    auto chosen = app.get_subcommands();
    if (chosen.empty()) {
        return ParseExit{kUsageStatus, true, app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal)};
    }
    CLI::App* sub = chosen.front();

    if (sub == help_sub) {
        if (help_topic->count() == 0) {
            return ParseExit{0, false, app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal)};
        }
        std::string topic = help_topic->results().front();
        CLI::App* target = nullptr;
        // With an empty filter CLI11 returns every defined sub-command, while the call without
        // arguments above returns only those that were parsed. `help` itself is thus a valid
        // topic.
        for (auto* candidate : app.get_subcommands({})) {
            if (candidate->get_name() == topic) target = candidate;
        }
        if (target == nullptr) return usage_error("unrecognized subcommand '" + topic + "'");
        // The program's name is passed so that the usage line shows it before the sub-command.
        return ParseExit{0, false, target->help(app.get_name())};
    }

    for (const auto& b : bound) {
        if (b.app != sub) continue;
        ParsedCommand parsed;
        parsed.subcommand = b.spec->name;
        for (const auto& [arg, opt] : b.args) {
            // An argument with neither a given value nor a default gets no entry in `values`;
            // optional_text reports that as absent. A given empty Text value does get one.
            if (opt->count() > 0) {
                const std::string& value = opt->results().front();
                if (arg->kind == ValueKind::Text && !base::is_valid_utf8(value)) {
                    return usage_error("invalid UTF-8 was detected in the value of '" + flag_text(*arg) + "'");
                }
                parsed.values[arg->id] = value;
            } else if (arg->default_value) {
                parsed.values[arg->id] = *arg->default_value;
            }
        }
        return parsed;
    }
    return usage_error("unrecognized subcommand '" + sub->get_name() + "'");
}

ParsedCommand parse_or_exit(const ProgramSpec& spec, int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto outcome = parse_command_line(spec, args);
    // The variant is local, so the command can be moved out of it.
    if (auto* parsed = std::get_if<ParsedCommand>(&outcome)) return std::move(*parsed);
    const auto& done = std::get<ParseExit>(outcome);
    std::FILE* stream = done.to_stderr ? stderr : stdout;
    std::fwrite(done.text.data(), 1, done.text.size(), stream);
    // Flushed before the exit, and written by length, so the text goes out whole.
    std::fflush(stream);
    std::exit(done.status);
}

}  // namespace corvanta::apps::host
