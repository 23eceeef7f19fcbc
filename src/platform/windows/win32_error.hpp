// Errors from Win32 calls: the system's message for the code, as
// "<message> (os error N)" like the errno form on Linux; COM results with
// their code in hexadecimal, as Windows documents them.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvanta::platform {

base::Error win32_error(DWORD code);
inline base::Error last_win32_error() { return win32_error(::GetLastError()); }
// "<message> (HRESULT 0x80070002)", for the results of COM calls.
base::Error hresult_error(HRESULT result);

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace corvanta::platform
