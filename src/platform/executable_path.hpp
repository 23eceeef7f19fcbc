// The full path of the running program's executable file.
#pragma once

#include <filesystem>
#include <optional>

namespace corvanta::platform {

// Nothing when the system does not tell.
std::optional<std::filesystem::path> current_executable_path();

}  // namespace corvanta::platform
