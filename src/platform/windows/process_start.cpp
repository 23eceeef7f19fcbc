// Visible child processes on Windows: CreateProcessW without creation flags.
// Handles are not inherited; a console program shares our console and with
// it the standard streams, except one started for a requester (its own
// console, environment and folder).
#include "platform/process_start.hpp"

#include <windows.h>
#include <userenv.h>

#include "platform/windows/win32_error.hpp"
#include "platform/windows_command_line.hpp"

namespace corvanta::platform {
namespace {

// The command line that starts `program` with `args` as separate arguments.
std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
    // u8string yields char8_t elements, which are copied one by one into the plain UTF-8 string
    // that Command takes.
    auto u8 = program.u8string();
    return widen(windows_command_line(base::Command{std::string(u8.begin(), u8.end()), args}));
}

// On success the caller owns both handles in the result and must close them. With no creation
// flags, no folder and no environment given, the child takes over our console, current folder and
// environment.
base::Result<PROCESS_INFORMATION> spawn(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::wstring line = command_line(program, args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // The null application name makes Windows take the program from the command line and search
    // the usual places for it, which is how a bare name such as cmd works.
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        return last_win32_error();
    }
    return pi;
}

}  // namespace

base::Result<std::uint32_t> start_detached(const std::filesystem::path& program,
                                           const std::vector<std::string>& args) {
    // Closing the two handles does not end the child; it only gives up our means to wait for it.
    // The returned id does not keep the process alive or reserved.
    auto pi = spawn(program, args);
    if (!pi) return std::move(pi).error();
    ::CloseHandle(pi->hThread);
    ::CloseHandle(pi->hProcess);
    return static_cast<std::uint32_t>(pi->dwProcessId);
}

// Like start_detached, but a console program gets a console without a window, and the child may
// start in another folder. An empty dir means our own current folder.
base::Result<std::uint32_t> start_hidden_detached(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  const std::filesystem::path& dir) {
    std::wstring line = command_line(program, args);
    std::wstring folder = dir.wstring();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                          folder.empty() ? nullptr : folder.c_str(), &si, &pi)) {
        return last_win32_error();
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return static_cast<std::uint32_t>(pi.dwProcessId);
}

// The answer is nullopt for every requester here; start_detached_for finds the user's folder
// itself, from the token.
std::optional<std::filesystem::path> home_of_other_user(const Requester&) { return std::nullopt; }

// Starts the program as the user who owns the requesting process. The path is process id, process
// handle, that process's token, a primary copy of it, and then the user's environment and profile
// folder. Each handle is closed as soon as the next step no longer needs it, and a failure
// releases what is still open before returning.
base::Result<std::uint32_t> start_detached_for(const Requester& who, const std::filesystem::path& program,
                                               const std::vector<std::string>& args) {
    if (!who.pid) return base::Error("无法确定发起请求的进程");
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *who.pid);
    if (process == nullptr) return last_win32_error();
    HANDLE token = nullptr;
    const BOOL opened = ::OpenProcessToken(process, TOKEN_QUERY | TOKEN_DUPLICATE, &token);
    // Read before CloseHandle, which may change the last error. The value means something only if
    // the call failed; the same pattern follows below.
    const DWORD open_error = ::GetLastError();
    ::CloseHandle(process);
    if (!opened) return win32_error(open_error);
    HANDLE primary = nullptr;
    // A new process needs a primary token, and the access rights asked for here are those that
    // starting a process with it requires.
    const BOOL duplicated =
        ::DuplicateTokenEx(token, TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT |
                                      TOKEN_ADJUST_SESSIONID,
                           nullptr, SecurityImpersonation, TokenPrimary, &primary);
    const DWORD duplicate_error = ::GetLastError();
    ::CloseHandle(token);
    if (!duplicated) return win32_error(duplicate_error);

    // The user's own environment and folder, from its profile: nothing of
    // ours. CreateProcessWithTokenW passes on no handle of ours, and a
    // console program gets a console of its own rather than our streams.
    void* environment = nullptr;
    // FALSE keeps our own variables out of the block. The block is UTF-16, which is why
    // CREATE_UNICODE_ENVIRONMENT is passed below.
    if (!::CreateEnvironmentBlock(&environment, primary, FALSE)) {
        const DWORD env_error = ::GetLastError();
        ::CloseHandle(primary);
        return win32_error(env_error);
    }
    std::wstring folder(MAX_PATH, L'\0');
    DWORD folder_len = DWORD(folder.size());
    if (::GetUserProfileDirectoryW(primary, folder.data(), &folder_len) && folder_len > 0) {
        // For C:\Users\x the call reports 11, and the string keeps 10 characters.
        folder.resize(folder_len - 1);  // the count includes the terminating NUL
    } else {
        // A missing profile folder is not fatal: the empty string turns into a null folder below,
        // and the start goes on.
        folder.clear();
    }

    std::wstring line = command_line(program, args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const BOOL started = ::CreateProcessWithTokenW(primary, 0, nullptr, line.data(),
                                                   CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_CONSOLE, environment,
                                                   folder.empty() ? nullptr : folder.c_str(), &si, &pi);
    const DWORD start_error = ::GetLastError();
    ::DestroyEnvironmentBlock(environment);
    ::CloseHandle(primary);
    if (!started) return win32_error(start_error);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return static_cast<std::uint32_t>(pi.dwProcessId);
}

// Blocks without a time limit until the program ends, then returns its exit code. The process
// handle stays open until the code has been read.
base::Result<int> start_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args) {
    auto pi = spawn(program, args);
    if (!pi) return std::move(pi).error();
    ::CloseHandle(pi->hThread);
    DWORD code = 0;
    if (::WaitForSingleObject(pi->hProcess, INFINITE) != WAIT_OBJECT_0 || !::GetExitCodeProcess(pi->hProcess, &code))
        code = 0;
    ::CloseHandle(pi->hProcess);
    return static_cast<int>(code);
}

}  // namespace corvanta::platform
