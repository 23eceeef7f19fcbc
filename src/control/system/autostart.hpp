// Autostart: the desktop program "corvanta-gui" started when the user signs
// in, optionally hidden in the tray ("--minimized"), registered in the
// system's store (platform/autostart_store.hpp). The start entry is reported
// as method "registry" (Linux's desktop entry plays the Run value's role),
// the Windows logon task as "task_scheduler", both as "hybrid
// (task_scheduler + registry)". Log target corvanta_core::autostart.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/command_runner.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"
#include "platform/autostart_store.hpp"
#include "platform/host_system.hpp"

namespace corvanta::control {

inline constexpr const char* kAutostartOnMessage =
    "已成功开启 Windows 开机静默自启（随系统登录自动启动并最小化至托盘）";
inline constexpr const char* kAutostartOffMessage = "已成功关闭开机自启";
inline constexpr const char* kAutostartNotOn = "开机自启未能开启";
inline constexpr const char* kAutostartNotOff = "开机自启未能关闭";

struct AutostartStatus {
    bool enabled = false;
    bool minimized = true;
    std::string method = "none";
    std::string target_exe;
    bool operator==(const AutostartStatus&) const = default;
};

constexpr auto json_record(base::json::Tag<AutostartStatus>) {
    namespace j = base::json;
    using S = AutostartStatus;
    return j::record<S>("struct AutostartStatus", j::field<&S::enabled>("enabled"),
                        j::field<&S::minimized>("minimized"), j::field<&S::method>("method"),
                        j::field<&S::target_exe>("target_exe"));
}

// The body of POST /api/system/autostart.
struct AutostartReq {
    bool enabled = false;
    std::optional<bool> minimized;  // absent or null: true
};

constexpr auto json_record(base::json::Tag<AutostartReq>) {
    namespace j = base::json;
    return j::record<AutostartReq>("struct AutostartReq", j::field<&AutostartReq::enabled>("enabled"),
                                   j::field<&AutostartReq::minimized>("minimized"));
}

// What autostart works on: the system whose program file names apply, the
// process's working directory and own executable, and the store (none:
// nothing is registered or read).
struct AutostartHost {
    platform::HostSystem system = platform::host_system();
    std::filesystem::path work_dir;
    std::optional<std::filesystem::path> executable;
    std::shared_ptr<const platform::AutostartStore> store;

    // This process: `work_dir` when given, else the working directory (".",
    // when it cannot be read); this host's store over `runner`.
    static AutostartHost of_this_process(base::CommandRunner& runner, const std::filesystem::path& work_dir);
};

// The desktop program's file name: "corvanta-gui.exe" or "corvanta-gui".
std::string desktop_program_file(platform::HostSystem system);

// The first that applies: the working directory's desktop program if it
// exists; that same path when our own path is unknown; our own path when we
// are the desktop program; the desktop program beside us, or two folders
// above ours, if it exists; else our own path.
std::filesystem::path find_autostart_target(const AutostartHost& host);

AutostartStatus query_autostart_status(const AutostartHost& host);

// Registers the target (find_autostart_target) or removes it, and returns
// what is in place afterwards. A start entry that could not be written is
// logged at warn. Fails when the change did not take: the entry could not be
// written (its error, under kAutostartNotOn), or what is in place afterwards
// is not what was asked for (kAutostartNotOn, kAutostartNotOff).
base::Result<AutostartStatus> set_autostart(const AutostartHost& host, bool enabled, bool minimized);

// The reply of POST /api/system/autostart, keys in ascending order, the
// status's keys too.
std::string autostart_post_body(bool switched_on, const AutostartStatus& status);

}  // namespace corvanta::control
