// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes away (also contents a test made read-only).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvanta::testing {

// The bytes of a file; empty when unreadable.
std::string read_file(const std::filesystem::path& path);

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `text` to the file `name` inside the folder (replacing it,
    // making missing folders on its way) and returns its path.
    std::filesystem::path write(const std::string& name, std::string_view text) const;
    // The bytes of the file `name` inside the folder; empty when unreadable.
    std::string read(const std::string& name) const;

private:
    std::filesystem::path path_;
};

}  // namespace corvanta::testing
