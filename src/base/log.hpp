// Logging: one spdlog logger per target text.
//
// Every record carries the module path of its source as its target, the exact
// text of the module it comes from ("corvanta_core::engine", "brindle::socket::tcp",
// ...). Code takes its logger once (base/logger_of.hpp) and logs through it.
//
// All loggers share the process-wide sinks installed by the program's entry
// (console, file or, in tests, a capture sink). Records are written as
//   2026-12-12T14:55:05.123456Z  INFO corvanta_core::engine: message
// with the level coloured when colours are on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace corvanta::base::log {

// The logger for `name`, created on first use; the reference stays valid for
// the life of the process. Code names its logger through logger_of
// (base/logger_of.hpp), which looks the target up here once; a target text
// known only at run time is looked up here directly.
spdlog::logger& target(std::string_view name);

// Replaces the sinks of every logger (present and future) by a console sink on
// standard output at `level`; `colour` adds ANSI colour codes to the level.
void install_console(spdlog::level::level_enum level, bool colour);

// Replaces the sinks of every logger by `sinks`, at `level`.
void install_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level);

// How many times sinks were installed: a new destination of the records
// starts every limit on a site's lines afresh (base/log_limit.hpp).
std::uint64_t sinks_generation();

// From now on every record is written by a thread of its own, in the order
// the records came, so that a thread that carries traffic hands a line over
// instead of waiting for the terminal or the file; the installed sinks are
// kept behind it. For a long-running service, whose output is its log alone
// (a command that prints results as well keeps writing in line with them).
// `flush_all` (also run at exit) waits until every line handed over is
// written.
void write_in_background();

// Writes out what every sink still holds (before the process ends at once).
void flush_all();

// Per-target level decision used for loggers created from now on and applied
// to the existing ones: returns the level for a target text.
using LevelFilter = spdlog::level::level_enum (*)(std::string_view target);
void set_level_filter(LevelFilter filter);

// The formatter that writes the line format above (time in UTC with
// microseconds, level in upper case right-aligned to five characters).
std::unique_ptr<spdlog::formatter> make_formatter();

// Colour for console output on a `terminal` (never into a file or a pipe),
// unless the environment variable NO_COLOR is set and not empty.
bool colour_wanted(bool terminal);

}  // namespace corvanta::base::log
