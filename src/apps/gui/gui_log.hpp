// The desktop program's log: every record of the process goes to
// "corvanta.log" in the working folder, one line per record in the shared
// line format, nothing to a console.
//
// The filter comes from CORVANTA_LOG, read once: directives separated by
// commas, each a level ("debug") for every target or "target=level" for a
// target and the targets below it ("corvanta_core=debug" also covers
// "corvanta_core::engine"); the longest matching target wins. Levels: trace,
// debug, info, warn, error, off. A missing, empty or invalid value means
// "info" for everything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/common.h>

#include "base/result.hpp"

namespace corvanta::apps::gui {

inline constexpr const char* kLogFileName = "corvanta.log";
inline constexpr const char* kRotatedLogFileName = "corvanta.log.old";
// A larger file is moved aside at start, and while running before a record
// that would make it larger; one of exactly this size stays.
inline constexpr std::uintmax_t kLogRotationBytes = 5'242'880;

struct LogFilter {
    spdlog::level::level_enum default_level = spdlog::level::info;
    std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;

    spdlog::level::level_enum level_for(std::string_view target) const;
};

// Nothing when the text is not a valid filter.
std::optional<LogFilter> parse_log_filter(std::string_view text);

// The filter for the variable's value (unset: nothing).
LogFilter log_filter_from(const std::optional<std::string>& value);

// Moves "corvanta.log" in `folder` to "corvanta.log.old" (replacing it)
// when it is larger than kLogRotationBytes. Failures are ignored.
void rotate_log(const std::filesystem::path& folder);

// Called with the path of each new "corvanta.log" that a rotation while
// running creates, while the log is held: it must not log.
using LogFileMade = std::function<void(const std::filesystem::path&)>;

// Rotates, opens "corvanta.log" in `folder` for appending (created when
// missing) and installs it as the only sink of every logger, each record
// one write under one lock shared by all threads, with `filter`. The error
// carries the system's reason when the file cannot be opened. While the
// program runs, a record that would make the file larger than
// kLogRotationBytes first rotates it again (then `made` is called), so that
// no flood of records fills the disk.
base::VoidResult init_logging(const std::filesystem::path& folder, const LogFilter& filter, LogFileMade made = {});

}  // namespace corvanta::apps::gui
