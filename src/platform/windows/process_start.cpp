// Visible child processes on Windows: CreateProcessW without creation flags.
// Handles are not inherited; a console program shares our console and with
// it the standard streams.
#include "platform/process_start.hpp"

#include <windows.h>

#include "platform/windows/win32_error.hpp"
#include "platform/windows_command_line.hpp"

namespace corvanta::platform {
namespace {

base::Result<PROCESS_INFORMATION> spawn(const std::filesystem::path& program, const std::vector<std::string>& args) {
    auto u8 = program.u8string();
    base::Command command{std::string(u8.begin(), u8.end()), args};
    std::wstring line = widen(windows_command_line(command));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        return last_win32_error();
    }
    return pi;
}

}  // namespace

base::Result<std::uint32_t> start_detached(const std::filesystem::path& program,
                                           const std::vector<std::string>& args) {
    auto pi = spawn(program, args);
    if (!pi) return std::move(pi).error();
    ::CloseHandle(pi->hThread);
    ::CloseHandle(pi->hProcess);
    return static_cast<std::uint32_t>(pi->dwProcessId);
}

base::Result<std::uint32_t> start_hidden_detached(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  const std::filesystem::path& dir) {
    auto u8 = program.u8string();
    base::Command command{std::string(u8.begin(), u8.end()), args};
    std::wstring line = widen(windows_command_line(command));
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

base::Result<void> start_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args) {
    auto pi = spawn(program, args);
    if (!pi) return std::move(pi).error();
    ::CloseHandle(pi->hThread);
    ::WaitForSingleObject(pi->hProcess, INFINITE);
    ::CloseHandle(pi->hProcess);
    return base::ok();
}

}  // namespace corvanta::platform
