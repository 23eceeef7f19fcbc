/*
 * Brings the process up step by step, then gives the main thread to run_desktop, which comes back
 * only with an error. Later steps rest on earlier ones: the log file has a relative name, so the
 * working folder is set first, and the crash hook needs the service. gui_main returns a code only
 * for its two early ends, another running instance and a log that cannot be opened; once the
 * service exists it leaves through end_process. program_main wraps it so that an escaping
 * exception is reported before the process ends.
 */
#include "apps/gui/gui_main.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "apps/gui/crash_report.hpp"
#include "apps/gui/desktop_startup.hpp"
#include "apps/gui/gui_log.hpp"
#include "apps/gui/main_window.hpp"
#include "apps/gui/start_options.hpp"
#include "apps/gui/startup_error.hpp"
#include "apps/host/descriptor_limit_at_start.hpp"
#include "apps/host/service.hpp"
#include "base/logger_of.hpp"
#include "platform/append_file.hpp"
#include "platform/backtrace.hpp"
#include "platform/broken_pipe.hpp"
#include "platform/capture_texts.hpp"
#include "platform/current_process.hpp"
#include "platform/desktop/desktop_process.hpp"
#include "platform/environment.hpp"
#include "platform/path_text.hpp"

namespace corvanta::apps::gui {
namespace {

namespace desktop = platform::desktop;

constexpr int kLogFileExitCode = 101;

constexpr auto lg = &base::log::logger_of<"corvanta_gui">;

// A path counts only when its status was read without an error and names something that exists; a
// file whose attributes are refused therefore counts as absent.
bool attributes_readable(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(status);
}

void enter_working_dir() {
    if (auto folder = choose_working_dir(platform::current_executable_path(), &attributes_readable)) {
        // A failure here is not fatal: the program goes on in the folder it was started in, and
        // relative names resolve there.
        std::error_code ignored;
        std::filesystem::current_path(*folder, ignored);
    }
}

// Also runs as the sink's callback after a rotation, with the log held, so nothing in it may log.
// A failed existence test counts as absent, as with "corvanta.log.old" before the first rotation.
void hand_over_if_present(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) desktop::give_to_invoking_user(path);
}

CrashEnvironment crash_environment(std::shared_ptr<host::Service> service) {
    CrashEnvironment env;
    // The closure owns a share of the service, which therefore stays alive for as long as the hook
    // keeps this environment.
    env.remove_routes = [service = std::move(service)] { service->remove_split_routes(); };
    env.backtrace = [] { return platform::capture_backtrace(); };
    // Read once here, so a later change of the variable does not affect crash reports.
    env.backtrace_enabled = backtrace_enabled();
    env.show_box = [](const std::string& caption, const std::string& text) {
        desktop::show_message_box(caption, text, desktop::MessageIcon::error);
    };
    env.wrote_file = [](const std::filesystem::path& path) { desktop::give_to_invoking_user(path); };
    return env;
}

// The elevated copy takes over (true) or could not be started (false, after
// the warning box).
bool relaunch_elevated(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
    std::error_code ec;
    std::filesystem::path work_dir = std::filesystem::current_path(ec);
    if (ec) work_dir = executable.parent_path();
    // Drops the program's own path: {"corvanta-gui", "--minimized"} passes on {"--minimized"}. The
    // test for empty keeps begin() + 1 from stepping past the end.
    const std::vector<std::string> rest(arguments.empty() ? arguments.end() : arguments.begin() + 1,
                                        arguments.end());
    const auto outcome = desktop::relaunch_elevated(executable, work_dir, rest, kInstanceName);
    if (outcome == desktop::RelaunchOutcome::started) return true;
    // Without a tool nothing was asked: the refusal box would send the user
    // looking for an approval window that never came.
    const bool missing = outcome == desktop::RelaunchOutcome::tool_missing;
    const std::string text = missing ? platform::elevation_tool_missing_text(platform::path_to_utf8_lossy(executable))
                                     : std::string(platform::elevation_refused_text());
    if (missing) lg().warn("{}", text);
    desktop::show_message_box("Corvanta - 权限不足提示", text, desktop::MessageIcon::warning);
    return false;
}

}  // namespace

int gui_main(const std::vector<std::string>& arguments) {
    platform::ignore_broken_pipe_signal();
    enter_working_dir();

    // Claimed before the log is touched, so a second start neither rotates nor opens the log of
    // the instance that is running.
    auto claim = desktop::claim_single_instance(kInstanceName);
    if (claim.outcome == desktop::InstanceClaim::Outcome::already_running) {
        desktop::activate_running_instance(kInstanceName, kMainWindowTitle);
        return 0;
    }
    // Held in a local of gui_main so that the claim lasts while run_desktop is running.
    std::unique_ptr<desktop::InstanceGuard> instance = std::move(claim.guard);

    // The empty folder makes the log's path relative to the working folder. The callback reports
    // only files made by a rotation while running, not the one opened here.
    auto logging = init_logging({}, log_filter_from(platform::environment_variable("CORVANTA_LOG")),
                                [](const std::filesystem::path& made) { hand_over_if_present(made); });
    if (!logging) {
        // Goes to stderr because there is no log to write to yet.
        std::fprintf(stderr, "无法创建或打开 corvanta.log: %s\n", logging.error().message().c_str());
        return kLogFileExitCode;
    }
    // Covers what init_logging left behind: the file just opened and the one its rotation at start
    // may have moved aside.
    hand_over_if_present(kLogFileName);
    hand_over_if_present(kRotatedLogFileName);

    // Before the runtime sizes its connections' budget by the limit.
    host::raise_descriptor_limit_at_start(lg());
    // Made before the crash hook, which removes the split routes of its
    // adapter; its runtime is the engine's and the control API's.
    auto service = host::Service::create();
    install_crash_hook(crash_environment(service));

    if (!desktop::is_elevated()) {
        // Released before the relaunch, not after it: the new copy runs the same claim and would
        // otherwise find this instance, activate it and exit with 0.
        instance.reset();  // the elevated copy takes the instance over
        lg().info("{}", platform::elevation_request_text());
        // Without our own path there is nothing to relaunch: go on here.
        if (const auto executable = platform::current_executable_path())
            end_process(relaunch_elevated(*executable, arguments) ? 0 : 1);
    }

    desktop::set_app_user_model_id(kAppUserModelId);
    lg().info("正在启动 Corvanta 跨平台桌面客户端 (Win10 & Win11 自适应)...");

    const base::Error error = run_desktop(arguments, service);

    // The variable is read again here, apart from the copy in the crash environment. When capture
    // yields nothing, the text says so instead of leaving the section out.
    std::optional<std::string> backtrace;
    if (backtrace_enabled()) backtrace = platform::capture_backtrace().value_or("unsupported backtrace");
    const std::string text = startup_error_text(error, backtrace);
    // With CORVANTA_LOG=off this record is dropped, but the append below bypasses the logger and
    // still writes the text to the file.
    lg().error("Corvanta 启动致命错误: {}", text);
    (void)platform::append_to_file(kLogFileName, "\n[FATAL STARTUP ERROR]\n" + text + "\n\n");
    desktop::show_message_box("Corvanta 启动错误", "Corvanta 遇到异常并退出：\n\n" + text,
                              desktop::MessageIcon::error);
    end_process(1);
}

int program_main(const std::vector<std::string>& arguments) {
    try {
        return gui_main(arguments);
    } catch (...) {
        // By now unwinding has destroyed gui_main's locals, the instance guard among them.
        report_crash(std::current_exception());
    }
    end_process(kInternalFailureExitCode);
}

}  // namespace corvanta::apps::gui
