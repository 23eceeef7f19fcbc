// The desktop program's process facilities on Windows: a named mutex in the
// session's namespace, the shell's "runas" verb, MessageBoxW, RtlGetVersion.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <mutex>

#include "platform/desktop/desktop_process.hpp"
#include "platform/elevation_command.hpp"
#include "platform/windows/win32_error.hpp"

namespace corvanta::platform::desktop {
namespace {

// Owns the mutex handle. The name exists as long as some handle to it is open, so destroying the
// guard, or the process ending, lets a later start become the primary one.
class MutexGuard final : public InstanceGuard {
public:
    explicit MutexGuard(HANDLE mutex) : mutex_(mutex) {}
    ~MutexGuard() override { ::CloseHandle(mutex_); }

private:
    HANDLE mutex_;
};

std::wstring instance_mutex_name(const std::string& name) { return L"Local\\" + widen(name); }

}  // namespace

InstanceClaim claim_single_instance(const std::string& name) {
    // Created without taking ownership: the claim rests on whether the name already existed, and
    // nobody ever waits on the mutex.
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, instance_mutex_name(name).c_str());
    if (mutex == nullptr) return {};
    // CreateMutexW also succeeds when the name exists and then returns a handle to the existing
    // mutex. Only the last error tells the cases apart, so it must be read before another call can
    // change it. The extra handle is closed so that it does not keep the name alive.
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(mutex);
        return {InstanceClaim::Outcome::already_running, nullptr};
    }
    return {InstanceClaim::Outcome::primary, std::make_unique<MutexGuard>(mutex)};
}

// Finds the window by its exact title, whatever its class, so the title passed must match the
// running window's. Showing undoes hiding and restoring undoes minimising, before the window is
// brought to the front.
void activate_running_instance(const std::string&, const std::string& window_title) {
    // Hidden windows are found too: the running instance may sit in the tray.
    HWND window = ::FindWindowW(nullptr, widen(window_title).c_str());
    if (window == nullptr) return;
    ::ShowWindow(window, SW_SHOW);
    ::ShowWindow(window, SW_RESTORE);
    ::SetForegroundWindow(window);
}

bool is_elevated() { return ::IsUserAnAdmin() != FALSE; }

RelaunchOutcome relaunch_elevated(const std::filesystem::path& executable, const std::filesystem::path& work_dir,
                                  const std::vector<std::string>& arguments, const std::string&) {
    const std::wstring parameters = widen(elevation_parameters(arguments));
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"runas", executable.c_str(), parameters.empty() ? nullptr : parameters.c_str(),
                        work_dir.c_str(), SW_SHOWNORMAL));
    // ShellExecuteW returns a number disguised as a handle: above 32 means started. A declined
    // elevation prompt gives a lower value and so counts as failed.
    return result > 32 ? RelaunchOutcome::started : RelaunchOutcome::failed;
}

void give_to_invoking_user(const std::filesystem::path&) {}

void set_app_user_model_id(const std::string& id) { (void)::SetCurrentProcessExplicitAppUserModelID(widen(id).c_str()); }

void show_message_box(const std::string& caption, const std::string& text, MessageIcon icon) {
    // One box at a time, whichever thread asks.
    static std::mutex one_at_a_time;
    // Held until the user closes the box, so a second caller blocks here until then.
    std::lock_guard lock(one_at_a_time);
    ::MessageBoxW(nullptr, widen(text).c_str(), widen(caption).c_str(),
                  MB_OK | (icon == MessageIcon::warning ? MB_ICONWARNING : MB_ICONERROR));
}

SystemVersion system_version() {
    // GetVersionEx reports what the program's manifest claims to support;
    // RtlGetVersion reports the real system.
    using RtlGetVersionFn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
    // Returned as it was initialised whenever a later step fails.
    SystemVersion version;
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return version;
    auto get = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
    if (get == nullptr) return version;
    RTL_OSVERSIONINFOW info{};
    // The caller must fill in the structure's size before the call.
    info.dwOSVersionInfoSize = sizeof info;
    // The result is an NTSTATUS, where 0 is success, not a BOOL.
    if (get(&info) != 0) return version;
    version.major = info.dwMajorVersion;
    version.minor = info.dwMinorVersion;
    version.build = info.dwBuildNumber;
    return version;
}

}  // namespace corvanta::platform::desktop
