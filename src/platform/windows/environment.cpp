/*
 * Reads one environment variable as wide text and returns it as UTF-8.
 */
#include "platform/environment.hpp"

#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "platform/windows/win32_error.hpp"

namespace corvanta::platform {

std::optional<std::string> environment_variable(const std::string& name) {
    const wchar_t* value = ::_wgetenv(widen(name).c_str());
    if (value == nullptr) return std::nullopt;
    std::wstring_view w(value);
    // wchar_t is a 16-bit UTF-16 unit on Windows, so the cast keeps every unit.
    return base::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

}  // namespace corvanta::platform
