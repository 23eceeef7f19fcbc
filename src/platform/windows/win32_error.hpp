// Errors from Win32 calls: the system's message for the code, as
// "<message> (os error N)" like the errno form on Linux.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvanta::platform {

base::Error win32_error(DWORD code);
inline base::Error last_win32_error() { return win32_error(::GetLastError()); }

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace corvanta::platform
