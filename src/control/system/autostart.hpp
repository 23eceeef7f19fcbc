// Autostart: the desktop program "corvanta-gui" started when the user signs
// in, optionally hidden in the tray ("--minimized").
//
// Windows keeps it in two places at once, the per-user Run value and a
// scheduled task at logon with the highest privileges, both changed and read
// through "reg" and "schtasks". Linux has one mechanism in the Run value's
// role: the XDG autostart entry $XDG_CONFIG_HOME/autostart/corvanta.desktop
// (reported as method "registry"). Log target corvanta_core::autostart.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_runner.hpp"
#include "base/json_record.hpp"
#include "platform/host_system.hpp"

namespace corvanta::control {

inline constexpr const char* kAutostartRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kAutostartValueName = "Corvanta";
inline constexpr const char* kAutostartTaskName = "CorvantaAutoStart";
inline constexpr const char* kAutostartOnMessage =
    "已成功开启 Windows 开机静默自启（随系统登录自动启动并最小化至托盘）";
inline constexpr const char* kAutostartOffMessage = "已成功关闭开机自启";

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

// What autostart works on: the system whose rules apply, the process's
// working directory and own executable, the tool runner (Windows) and the
// autostart entry's file (Linux).
struct AutostartHost {
    platform::HostSystem system = platform::host_system();
    std::filesystem::path work_dir;
    std::optional<std::filesystem::path> executable;
    base::CommandRunner* runner = nullptr;
    std::filesystem::path desktop_file;

    // This process: `work_dir` when given, else the working directory (".",
    // when it cannot be read); the entry under $XDG_CONFIG_HOME, else
    // $HOME/.config.
    static AutostartHost of_this_process(base::CommandRunner& runner, const std::filesystem::path& work_dir);
};

// The desktop program's file name: "corvanta-gui.exe" or "corvanta-gui".
std::string desktop_program_file(platform::HostSystem system);

// The first that applies: the working directory's desktop program if it
// exists; that same path when our own path is unknown; our own path when we
// are the desktop program; the desktop program beside us, or two folders
// above ours, if it exists; else our own path.
std::filesystem::path find_autostart_target(const AutostartHost& host);

// The start command: the target in double quotes, then " --minimized" when
// asked for.
std::string autostart_command(std::string_view target, bool minimized);

// The Exec value of a desktop entry for the start command, by the Desktop
// Entry rules: the target as a quoted argument (with ", `, $ and \ escaped),
// % doubled, then the string escapes (\ doubled, line breaks and tabs as
// \n, \r, \t).
std::string desktop_exec_value(std::string_view target, bool minimized);

// The whole autostart entry file.
std::string desktop_entry_text(std::string_view target, bool minimized);

// The Windows tool runs.
base::Command run_value_query();
base::Command task_query();
std::vector<base::Command> autostart_on_commands(std::string_view start_command);
std::vector<base::Command> autostart_off_commands();

AutostartStatus query_autostart_status(const AutostartHost& host);

// Switches both mechanisms and returns what is in place afterwards.
AutostartStatus set_autostart(const AutostartHost& host, bool enabled, bool minimized);

// The reply of POST /api/system/autostart, keys in ascending order, the
// status's keys too.
std::string autostart_post_body(bool switched_on, const AutostartStatus& status);

}  // namespace corvanta::control
