/*
 * Switches the desktop program's start at sign-in on or off and reports what the store holds.
 * set_autostart changes the store and then judges success by a fresh query_autostart_status, not
 * by the change alone. Registration and status both get their path from find_autostart_target, so
 * the status shows the program that would be registered now, not the path inside an existing
 * entry.
 */
#include "control/system/autostart.hpp"

#include <system_error>

#include "base/json_text.hpp"
#include "base/logger_of.hpp"
#include "platform/current_process.hpp"
#include "platform/path_text.hpp"

namespace corvanta::control {
namespace {

namespace fs = std::filesystem;

constexpr auto lg = &base::log::logger_of<"corvanta_core::autostart">;

// The error_code overload doesn't throw on a file system error; a path that can't be examined
// counts as absent, and the search goes on.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Either flag anywhere in the entry's text counts as a hidden start.
bool says_minimized(std::string_view text) {
    return text.find("--minimized") != std::string_view::npos || text.find("--tray") != std::string_view::npos;
}

}  // namespace

AutostartHost AutostartHost::of_this_process(base::CommandRunner& runner, const fs::path& work_dir) {
    AutostartHost host;
    host.store = platform::host_autostart_store(runner);
    host.executable = platform::current_executable_path();
    if (!work_dir.empty()) {
        host.work_dir = work_dir;
    } else {
        std::error_code ec;
        host.work_dir = fs::current_path(ec);
        if (ec) host.work_dir = ".";
    }
    return host;
}

std::string desktop_program_file(platform::HostSystem system) {
    return system == platform::HostSystem::Windows ? "corvanta-gui.exe" : "corvanta-gui";
}

// The order decides which program starts at sign-in when several copies exist: the working
// directory's copy wins even over our own executable.
fs::path find_autostart_target(const AutostartHost& host) {
    const std::string name = desktop_program_file(host.system);
    const fs::path in_work_dir = host.work_dir / name;
    if (path_exists(in_work_dir)) return in_work_dir;
    if (!host.executable) return in_work_dir;
    const fs::path& own = *host.executable;
    if (own.filename().native() == platform::path_from_utf8(name).native()) return own;
    const fs::path folder = own.parent_path();
    if (fs::path beside = folder / name; path_exists(beside)) return beside;
    // With our own file at /opt/a/b/corvanta, folder is /opt/a/b and this looks for
    // /opt/corvanta-gui.
    if (fs::path above = folder.parent_path().parent_path() / name; path_exists(above)) return above;
    return own;
}

AutostartStatus query_autostart_status(const AutostartHost& host) {
    AutostartStatus status;
    // Filled in before the store is looked at, so the target is reported even when there is no
    // store or nothing is registered.
    status.target_exe = platform::path_to_utf8_lossy(find_autostart_target(host));
    if (!host.store) return status;
    const platform::AutostartFound found = host.store->read();
    if (found.start_entry) {
        status.method = "registry";
        status.enabled = true;
        // Only the start entry tells whether the start is hidden. With a logon task alone,
        // minimized keeps its default of true.
        status.minimized = says_minimized(*found.start_entry);
    }
    if (found.logon_task) {
        status.enabled = true;
        // Relies on the start entry having been handled first: "registry" in method is how this
        // step knows that both are present.
        status.method = status.method == "registry" ? "hybrid (task_scheduler + registry)" : "task_scheduler";
    }
    return status;
}

base::Result<AutostartStatus> set_autostart(const AutostartHost& host, bool enabled, bool minimized) {
    if (host.store) {
        if (!enabled) {
            // Nothing is checked here; an entry that is still there shows up in the query below.
            host.store->remove();
        } else if (auto written = host.store->write(platform::path_to_utf8_lossy(find_autostart_target(host)), minimized);
                   !written) {
            lg().warn("写入注册表自启项失败: {}", written.error().message());
            return std::move(written).error().context(kAutostartNotOn);
        }
    }
    AutostartStatus status = query_autostart_status(host);
    // Catches a write that reported success but left nothing registered, and a logon task that
    // still starts the program after switching off. Without a store the status is always off, so
    // switching on fails and switching off succeeds.
    if (status.enabled != enabled) return base::Error(enabled ? kAutostartNotOn : kAutostartNotOff);
    return status;
}

std::string autostart_post_body(bool switched_on, const AutostartStatus& status) {
    // The writer is given the keys one by one, so the order of these calls is the order in the
    // reply.
    base::json::TextWriter body;
    body.begin_object()
        .key("message").value(switched_on ? kAutostartOnMessage : kAutostartOffMessage)
        .key("status").begin_object()
            .key("enabled").value(status.enabled)
            .key("method").value(status.method)
            .key("minimized").value(status.minimized)
            .key("target_exe").value(status.target_exe)
        .end_object()
        .key("success").value(true)
        .end_object();
    return body.take();
}

}  // namespace corvanta::control
