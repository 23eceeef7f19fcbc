#include "base/private_file.hpp"

#include <string>

namespace corvanta::base {

std::FILE* open_private_file(const std::filesystem::path& path, const char* mode) {
    // glibc's "e": the descriptor is opened with O_CLOEXEC.
    return std::fopen(path.c_str(), (std::string(mode) + "e").c_str());
}

}  // namespace corvanta::base
