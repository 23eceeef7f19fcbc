// Checksums of files: what an update is checked against before it is
// installed.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace corvanta::platform {

// The SHA-256 of the file's content as 64 upper-case hexadecimal digits.
// Fails with the system's error when the file cannot be read. Blocking.
base::Result<std::string> file_sha256(const std::filesystem::path& path);

}  // namespace corvanta::platform
