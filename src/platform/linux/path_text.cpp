#include "platform/path_text.hpp"

#include "base/utf8.hpp"

namespace corvanta::platform {

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    if (!base::is_valid_utf8(bytes)) return std::nullopt;
    return bytes;
}

}  // namespace corvanta::platform
