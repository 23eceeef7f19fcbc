#include "base/private_file.hpp"

#include <string>

namespace corvanta::base {

std::FILE* open_private_file(const std::filesystem::path& path, const char* mode) {
    // The C runtime's "N": the handle is not inheritable.
    std::wstring wide_mode;
    for (const char* c = mode; *c != '\0'; ++c) wide_mode += static_cast<wchar_t>(*c);
    wide_mode += L'N';
    return ::_wfopen(path.c_str(), wide_mode.c_str());
}

}  // namespace corvanta::base
