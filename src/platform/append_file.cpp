/*
 * Passes a file handle between AppendFile objects, leaving kClosed in the source, and wraps open
 * and append into one call.
 */
#include "platform/append_file.hpp"

#include <utility>

namespace corvanta::platform {

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(std::exchange(other.handle_, kClosed)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    // Without this test a self-move would close the handle the object still holds.
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, kClosed);
    }
    return *this;
}

AppendFile::~AppendFile() { close(); }

base::VoidResult append_to_file(const std::filesystem::path& path, std::string_view bytes) {
    auto file = AppendFile::open(path);
    if (!file) return std::move(file).error();
    return file->append(bytes);
}

}  // namespace corvanta::platform
