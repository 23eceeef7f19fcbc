// Where a program is registered to start when the user signs in, and the
// runs and files that read and change it.
//
// Windows keeps it in two places at once, the per-user Run value and a
// scheduled task at logon with the highest privileges, both changed and read
// through "reg" and "schtasks". Linux has one mechanism in the Run value's
// role: an XDG autostart entry (a .desktop file). Both stores are portable
// code, so that each can be checked on any host; this host's store is chosen
// by its back end.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_runner.hpp"
#include "base/result.hpp"

namespace corvanta::platform {

inline constexpr const char* kAutostartRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kAutostartValueName = "Corvanta";
inline constexpr const char* kAutostartTaskName = "CorvantaAutoStart";

// What the store holds.
struct AutostartFound {
    // The start entry's text (the Run value query's output, the desktop
    // entry's file), when there is one.
    std::optional<std::string> start_entry;
    // Windows: the scheduled task exists.
    bool logon_task = false;
};

class AutostartStore {
public:
    virtual ~AutostartStore() = default;

    virtual AutostartFound read() const = 0;
    // Registers `target` (with "--minimized" when asked for) in every place
    // of the store. The error: the start entry could not be written (a tool
    // that cannot start, a file that cannot be written); the task's outcome
    // is not examined.
    virtual base::Result<void> write(std::string_view target, bool minimized) const = 0;
    // Removes it from every place; outcomes are not examined.
    virtual void remove() const = 0;
};

// The Run value and the scheduled task, through `runner`.
class RunValueAutostart final : public AutostartStore {
public:
    explicit RunValueAutostart(base::CommandRunner& runner) : runner_(runner) {}
    AutostartFound read() const override;
    base::Result<void> write(std::string_view target, bool minimized) const override;
    void remove() const override;

private:
    base::CommandRunner& runner_;
};

// The desktop entry `file`, written whole (through a temporary file and a
// rename) and read back as it is.
class DesktopFileAutostart final : public AutostartStore {
public:
    explicit DesktopFileAutostart(std::filesystem::path file) : file_(std::move(file)) {}
    AutostartFound read() const override;
    base::Result<void> write(std::string_view target, bool minimized) const override;
    void remove() const override;

private:
    std::filesystem::path file_;
};

// The store of this host: Windows the Run value and task through `runner`
// (which must outlive the store); Linux the entry
// $XDG_CONFIG_HOME/autostart/corvanta.desktop, else $HOME/.config/...
std::unique_ptr<AutostartStore> host_autostart_store(base::CommandRunner& runner);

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

}  // namespace corvanta::platform
