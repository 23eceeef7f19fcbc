/*
 * Turns a Windows error code into UTF-8 text by fetching the system's UTF-16 message and trimming
 * its line end; a code without a message gives an empty string.
 */
#include "base/os_error_text.hpp"

#include <windows.h>

#include <string_view>

namespace corvanta::base {

std::string os_error_text(int code) {
    // The C run time's strerror knows errno values only: socket and Win32
    // codes (10061, 5, ...) would all read "Unknown error".
    wchar_t* text = nullptr;
    // The system allocates the buffer and stores its address in `text`, hence the cast of a
    // pointer to the pointer.
    const DWORD len = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (len != 0 && text != nullptr) {
        std::wstring_view w(text, len);
        while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.remove_suffix(1);
        // The first call only measures; with an explicit length, `n` counts no terminating null.
        const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                                            nullptr);
        out.resize(static_cast<std::size_t>(n));
        ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    }
    if (text != nullptr) ::LocalFree(text);
    return out;
}

}  // namespace corvanta::base
