#include "platform/environment.hpp"

#include <cstdlib>

#include "base/utf8.hpp"

namespace corvanta::platform {

std::optional<std::string> environment_variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace corvanta::platform
