#include "platform/append_file.hpp"

namespace corvanta::platform {

base::VoidResult append_to_file(const std::filesystem::path& path, std::string_view bytes) {
    auto file = AppendFile::open(path);
    if (!file) return std::move(file).error();
    return file->append(bytes);
}

}  // namespace corvanta::platform
