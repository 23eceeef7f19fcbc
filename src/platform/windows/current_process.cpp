/*
 * Gives this process's id, its executable's path and a way to end it at once.
 */
#include "platform/current_process.hpp"

#include <windows.h>

#include <vector>

namespace corvanta::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

std::optional<std::filesystem::path> current_executable_path() {
    // Long paths can exceed MAX_PATH: grow until the name fits.
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
        // A name that was cut short fills the whole buffer, so only a smaller count is complete.
        // The size doubles from 260 and the last try is at 33280.
        if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
        if (buf.size() >= 32768) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

void end_process_now(int code) { ::ExitProcess(static_cast<UINT>(code)); }

}  // namespace corvanta::platform
