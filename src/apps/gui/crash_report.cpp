/*
 * Turns an exception into a written and displayed crash report. install_crash_hook stores the
 * environment and sets the terminate handler; from then on report_crash, called directly or by
 * that handler, converts the exception to a Failure and passes it to crash_hook. That function
 * removes the routes, builds the text, writes both files under a process-wide lock and shows the
 * box last. Only the terminate handler ends the process; report_crash returns to its caller.
 */
#include "apps/gui/crash_report.hpp"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "apps/gui/gui_log.hpp"
#include "base/replacement_file.hpp"
#include "platform/append_file.hpp"
#include "platform/current_process.hpp"

namespace corvanta::apps::gui {
namespace {

constexpr std::chrono::seconds kCrashLockWait{10};

// Crashes on any thread of the process take turns; reached from
// std::terminate, so without a handle.
std::timed_mutex& crash_lock() {
    static auto* m = new std::timed_mutex();  // never destroyed: crashes may come during exit
    return *m;
}

// Process-wide as std::terminate, which must reach it without a handle.
std::optional<CrashEnvironment>& installed() {
    static auto* e = new std::optional<CrashEnvironment>();
    return *e;
}

[[noreturn]] void on_terminate() {
    // Whatever the report itself throws is swallowed here, so that the process still ends with the
    // intended exit code.
    try {
        report_crash(std::current_exception());
    } catch (...) {
    }
    platform::end_process_now(kInternalFailureExitCode);
}

}  // namespace

void raise_fatal(const std::string& message, const char* file, std::uint32_t line, std::uint32_t column) {
    throw FatalFailure(message, SourceLocation{file, line, column});
}

Failure failure_from(std::exception_ptr error) {
    Failure failure;
    // std::terminate can be reached without an exception, for instance by destroying a joinable
    // thread, and rethrowing a null pointer is undefined. The report then uses its placeholder
    // texts.
    if (!error) return failure;
    try {
        std::rethrow_exception(error);
    } catch (const FatalFailure& e) {
        // This handler has to stand before the std::exception one, which would also catch a
        // FatalFailure and lose its location.
        failure.message = e.what();
        failure.location = e.where();
    } catch (const std::exception& e) {
        failure.message = e.what();
    } catch (const std::string& text) {
        failure.message = text;
    } catch (const char* text) {
        // A null pointer can be thrown as well, and a string must not be built from it.
        if (text != nullptr) failure.message = text;
    } catch (...) {
    }
    return failure;
}

std::string crash_time_text(std::int64_t unix_seconds) {
    const std::int64_t s = unix_seconds < 0 ? 0 : unix_seconds;
    // Shifts the UTC hour by eight and wraps at midnight: 86399 is 23:59:59 UTC and gives
    // 07:59:59. The date is dropped.
    const auto hour = ((s / 3600) % 24 + 8) % 24;
    const auto minute = (s / 60) % 60;
    const auto second = s % 60;
    return fmt::format("{:02}:{:02}:{:02}", hour, minute, second);
}

std::string crash_report_text(const Failure& failure, std::string_view time_text, std::string_view backtrace_text) {
    const std::string location = failure.location ? fmt::format("{}:{}:{}", failure.location->file,
                                                                 failure.location->line, failure.location->column)
                                                   : std::string("未知源码位置");
    return fmt::format(
        "==================== Corvanta 致命崩溃拦截 (Crash Report) ====================\n"
        "时间: {}\n"
        "位置: {}\n"
        "异常: {}\n"
        "堆栈跟踪 (Backtrace):\n"
        "{}\n"
        "{}",
        time_text, location, failure.message.value_or("未知 Panic 载荷"), backtrace_text, std::string(77, '='));
}

std::string crash_box_text(const Failure& failure) {
    return "Corvanta 遇到未捕获的严重异常并退出：\n\n" + failure.message.value_or("未知 Panic 载荷") +
           "\n\n详细崩溃日志已保存至程序目录下的 crash.log 和 corvanta.log";
}

void crash_hook(const Failure& failure, const CrashEnvironment& env) {
    // Comes before anything that can wait, since the lock may take 10 seconds and the box stays
    // until it is closed; the network should not be down that long.
    if (env.remove_routes) env.remove_routes();

    std::string backtrace_text = "disabled backtrace";
    if (env.backtrace_enabled) {
        // A missing backtrace function and a failed capture read the same, "unsupported
        // backtrace"; "disabled backtrace" means it was never asked for.
        auto captured = env.backtrace ? env.backtrace() : std::nullopt;
        backtrace_text = captured ? *captured : "unsupported backtrace";
    }
    const std::int64_t now = env.now ? env.now()
                                     : std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count();
    const std::string report = crash_report_text(failure, crash_time_text(now), backtrace_text);

    {
        // Deferred, so that the timed try can give up. After 10 seconds without the lock the
        // report is written all the same, and the destructor unlocks only a lock that was
        // obtained.
        std::unique_lock lock(crash_lock(), std::defer_lock);
        (void)lock.try_lock_for(kCrashLockWait);
        const auto crash_log = env.folder / kCrashLogFileName;
        // The whole report or nothing: a reader (or a second crash) never
        // sees a half-written file. Its owner's only, as the log.
        (void)base::write_file_replacing(crash_log, report,
                                         std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        const auto log = env.folder / kLogFileName;
        (void)platform::append_to_file(log, "\n" + report + "\n\n");
        if (env.wrote_file) {
            env.wrote_file(crash_log);
            env.wrote_file(log);
        }
    }

    // Outside the locked block, so an open box does not keep other crashing threads from writing
    // their reports.
    if (env.show_box) env.show_box("Corvanta 崩溃报告", crash_box_text(failure));
}

void install_crash_hook(CrashEnvironment environment) {
    // Stored before the handler is set, so that a terminate right afterwards already finds the
    // environment.
    installed() = std::move(environment);
    std::set_terminate(&on_terminate);
}

void report_crash(std::exception_ptr error) {
    const auto& env = installed();
    if (!env) return;
    crash_hook(failure_from(std::move(error)), *env);
}

}  // namespace corvanta::apps::gui
