#include "platform/path_text.hpp"

#include "base/utf8.hpp"

namespace corvanta::platform {

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
    // wchar_t is UTF-16 on Windows.
    const std::wstring& w = path.native();
    return base::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

}  // namespace corvanta::platform
