// The crash report: what the desktop program does when a failure that
// nothing handles reaches a task, thread or callback boundary (or
// std::terminate). After the failing code has unwound (its locks are free):
// remove the split routes, so the computer's network works whatever state
// the engine is in; write the report to "crash.log" (replaced as a whole)
// and append it to "corvanta.log"; show a box. A failure on the main thread
// then ends the process with exit code 101; one in a task or a worker thread
// ends only that task or thread.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// The caller's column: clang has the builtin (but, in version 14, no
// std::source_location); g++ has std::source_location (but not the builtin).
#if defined(__has_builtin) && __has_builtin(__builtin_COLUMN)
#define CORVANTA_CALLER_COLUMN __builtin_COLUMN()
#else
#include <source_location>
#define CORVANTA_CALLER_COLUMN std::source_location::current().column()
#endif

namespace corvanta::apps::gui {

inline constexpr const char* kCrashLogFileName = "crash.log";
inline constexpr int kInternalFailureExitCode = 101;

struct SourceLocation {
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

// What the report knows of a failure.
struct Failure {
    std::optional<std::string> message;
    std::optional<SourceLocation> location;
};

// An unrecoverable internal failure raised by our own code, carrying the
// place it was raised at.
class FatalFailure : public std::runtime_error {
public:
    FatalFailure(const std::string& message, SourceLocation where)
        : std::runtime_error(message), where_(std::move(where)) {}
    const SourceLocation& where() const { return where_; }

private:
    SourceLocation where_;
};

// Throws a FatalFailure located at the call.
[[noreturn]] void raise_fatal(const std::string& message, const char* file = __builtin_FILE(),
                              std::uint32_t line = __builtin_LINE(), std::uint32_t column = CORVANTA_CALLER_COLUMN);

// The message of an exception (std::exception's what(), or a thrown text);
// a FatalFailure also gives its location. Other thrown values have neither.
Failure failure_from(std::exception_ptr error);

// HH:MM:SS in UTC+8, from whole seconds since 1970 (earlier times count as 0).
std::string crash_time_text(std::int64_t unix_seconds);

// The report's lines joined by line feeds, without a final one.
std::string crash_report_text(const Failure& failure, std::string_view time_text, std::string_view backtrace_text);

// The box's text: the failure's message and where the report is kept.
std::string crash_box_text(const Failure& failure);

// What the report uses from around it; tests put fakes here.
struct CrashEnvironment {
    // Folder of "crash.log" and "corvanta.log" (empty: the working folder).
    std::filesystem::path folder;
    std::function<void()> remove_routes;
    // The call stack; nothing when the system cannot capture it. Asked only
    // when `backtrace_enabled`.
    std::function<std::optional<std::string>()> backtrace;
    bool backtrace_enabled = false;
    std::function<std::int64_t()> now;
    std::function<void(const std::string& caption, const std::string& text)> show_box;
    // Called for each file the report wrote.
    std::function<void(const std::filesystem::path&)> wrote_file;
};

// Runs the whole report for one failure on the calling thread, which waits
// until the box is closed. Reports of several threads take turns for their
// files (a report stuck for long does not hold the others for ever).
void crash_hook(const Failure& failure, const CrashEnvironment& environment);

// The process's crash report: `environment` is kept for report_crash, and
// std::terminate reports and ends the process with exit code 101.
void install_crash_hook(CrashEnvironment environment);

// Reports `error` with the installed environment; does nothing before
// install_crash_hook.
void report_crash(std::exception_ptr error);

}  // namespace corvanta::apps::gui
