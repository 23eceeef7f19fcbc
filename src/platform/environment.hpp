// The process's environment variables as UTF-8 text.
#pragma once

#include <optional>
#include <string>

namespace corvanta::platform {

// The variable's value when it is set and valid Unicode. Windows reads the
// UTF-16 environment (the narrow one is in the ANSI code page and loses
// characters); Linux takes the bytes when they are UTF-8.
std::optional<std::string> environment_variable(const std::string& name);

}  // namespace corvanta::platform
