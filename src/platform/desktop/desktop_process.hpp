// What the desktop program asks of the system around its window: one
// instance per user session, administrator rights, message boxes and the
// operating system's version.
//
// Windows: a named mutex in the session's namespace, the shell's "runas"
// verb, MessageBoxW, RtlGetVersion. Linux: a lock file (flock) with an
// activation socket beside it in the user's runtime folder, root or
// CAP_NET_ADMIN with pkexec for the relaunch, GTK message dialogs, uname.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace corvanta::platform::desktop {

// ---- single instance ----------------------------------------------------------

// Held by the running instance until it is destroyed (or the process ends).
class InstanceGuard {
public:
    virtual ~InstanceGuard() = default;
};

struct InstanceClaim {
    enum class Outcome {
        primary,          // this process is the instance; `guard` holds it
        already_running,  // another process of the session holds it
        unavailable,      // the system could not tell: go on unprotected
    };
    Outcome outcome = Outcome::unavailable;
    std::unique_ptr<InstanceGuard> guard;
};

// `name` is the instance's name without any namespace prefix.
InstanceClaim claim_single_instance(const std::string& name);

// Asks the running instance to show its main window (titled `window_title`).
// Windows shows, restores and focuses that window from here; Linux sends
// "activate" to the instance, whose event loop shows it. Failures are
// ignored.
void activate_running_instance(const std::string& name, const std::string& window_title);

// ---- administrator rights -------------------------------------------------------

// Windows: the shell's administrator check; Linux: effective user root or
// the CAP_NET_ADMIN capability.
bool is_elevated();

enum class RelaunchOutcome {
    started,       // the elevated copy runs (or ran): this process may end
    failed,        // refused, or the elevation tool could not start it
    tool_missing,  // Linux: no pkexec to ask with; the user was asked nothing
};

// Starts `executable` with `arguments` (those after the program's own path)
// in `work_dir` with administrator rights. Windows: the "runas" verb, which
// shows the elevation prompt; Linux: pkexec, waiting until the copy holds the
// single-instance lock `instance_name` or pkexec gives up (tool_missing when
// pkexec is not installed).
RelaunchOutcome relaunch_elevated(const std::filesystem::path& executable, const std::filesystem::path& work_dir,
                                  const std::vector<std::string>& arguments, const std::string& instance_name);

// Linux: files that an elevated copy creates for the user who started it
// (the log files) are handed to that user (PKEXEC_UID), so that the user's
// later starts without root can still write them. Windows: nothing.
void give_to_invoking_user(const std::filesystem::path& path);

// ---- identity, boxes, version -------------------------------------------------

// Windows: the process's explicit application user model identifier, which
// groups its windows and notifications; Linux has no such thing. Errors are
// ignored.
void set_app_user_model_id(const std::string& id);

enum class MessageIcon { warning, error };

// A modal box with an OK button and no owner window; returns when it is
// closed. Callable from any thread: boxes are shown one at a time, on the
// thread of the event loop where the window system needs it. Without a
// window system the text goes to the standard error stream.
void show_message_box(const std::string& caption, const std::string& text, MessageIcon icon);

// The operating system's version: Windows its major, minor and build
// number; Linux the kernel release's first three numbers.
struct SystemVersion {
    std::uint32_t major = 0, minor = 0, build = 0;
    bool operator==(const SystemVersion&) const = default;
};
SystemVersion system_version();

}  // namespace corvanta::platform::desktop
