/*
 * Converts text between UTF-8 and UTF-16 and turns Windows error codes into Error values.
 */
#include "platform/windows/win32_error.hpp"

#include <cstdio>

#include "base/os_error_text.hpp"

namespace corvanta::platform {

std::wstring widen(std::string_view utf8) {
    // The conversion call treats a length of 0 as an error, so empty text returns early.
    if (utf8.empty()) return {};
    // The first call only counts, the second fills. The length is explicit, so no NUL is counted:
    // two UTF-8 bytes for é give one UTF-16 unit.
    int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring out(std::size_t(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), out.data(), n, nullptr, nullptr);
    return out;
}

base::Error win32_error(DWORD code) { return base::Error::from_system_error(static_cast<int>(code)); }

base::Error hresult_error(HRESULT result) {
    std::string text = base::os_error_text(static_cast<int>(result));
    if (text.empty()) text = "未知错误";
    char code[32];
    // The suffix takes 21 characters and a NUL, which fits the buffer.
    std::snprintf(code, sizeof code, " (HRESULT 0x%08lX)", static_cast<unsigned long>(result));
    return base::Error(text + code);
}

}  // namespace corvanta::platform
