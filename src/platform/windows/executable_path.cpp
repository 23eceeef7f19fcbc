#include "platform/executable_path.hpp"

#include <windows.h>

#include <vector>

namespace corvanta::platform {

std::optional<std::filesystem::path> current_executable_path() {
    // Long paths can exceed MAX_PATH: grow until the name fits.
    std::vector<wchar_t> buf(MAX_PATH);
    while (buf.size() <= 32768) {
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
        if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
        buf.resize(buf.size() * 2);
    }
    return std::nullopt;
}

}  // namespace corvanta::platform
