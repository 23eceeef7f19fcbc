// Appending to a file that several writers share (a log file): each append
// is one write call on a file opened for appending, so records of different
// threads, or of a crash report written beside the log, never interleave
// within a record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace corvanta::platform {

class AppendFile {
public:
    // Opens `path` for appending, creating it readable and writable by its
    // owner only when it does not exist (a log names the processes and
    // domains of the computer's connections); on Linux an existing file of
    // ours that others may read is made so too. A link at `path` is refused
    // (Linux), so a link planted in place of a log file is never written
    // through.
    static base::Result<AppendFile> open(const std::filesystem::path& path);

    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile();

    // Writes all of `bytes` at the end of the file.
    base::VoidResult append(std::string_view bytes);

private:
    // A file descriptor on Linux, a HANDLE on Windows; -1 is none on both
    // (INVALID_HANDLE_VALUE).
    static constexpr std::intptr_t kClosed = -1;

    explicit AppendFile(std::intptr_t handle) : handle_(handle) {}
    void close();

    std::intptr_t handle_;
};

// Opens, appends once and closes.
base::VoidResult append_to_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace corvanta::platform
