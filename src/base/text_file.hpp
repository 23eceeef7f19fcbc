// Whole-file text reading and replacing, shared by the configuration file
// and the service's small side files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace corvanta::base {

// The largest file read_utf8_file takes in. Configuration and side files are
// a few kilobytes; anything near this is not one of ours.
inline constexpr std::size_t kMaxTextFileBytes = 16 * 1024 * 1024;

// Reads the whole file as UTF-8 text. Only regular files are read: a folder,
// a device (/dev/zero never ends) or a FIFO (which would block until a writer
// comes) is refused before it is opened. Fails with the system's error for a
// missing or unreadable file, when the file is larger than
// kMaxTextFileBytes, and with "stream did not contain valid UTF-8" when the
// bytes are not UTF-8.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// The same without the UTF-8 check: the file's bytes as they are.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// The bytes as text, or read_utf8_file's error when they are not UTF-8.
Result<std::string> utf8_text(std::string bytes);

// Replaces the file's content with `text` through a ReplacementFile (a new
// file of a random name beside it, never written through a link, renamed
// over the file), so that no reader and no crash ever sees a torn or empty
// file. Writers of one path within this process take turns. The new file
// keeps the old one's permissions; a file without write permission for its
// owner is left alone (permission denied). `before_rename`, when given, runs
// once the new file is complete and may stop the replacement with its
// error. Other errors carry "写入 <tmp> 失败" or "无法以 <tmp> 替换 <path>"
// as context.
Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view text,
                                     const std::function<Result<void>()>& before_rename = {});

// replace_file_atomically for a file that others edit too: `unchanged` is
// asked about the file's bytes (nothing when it is missing or unreadable)
// just before the rename, and again about the bytes the rename displaced.
// When it refuses the first, nothing is replaced; when it refuses the
// second (a write landed in between), the displaced bytes are put back.
// Either way its error is the result, and the file holds the other
// writer's text.
Result<void> replace_file_checked(
    const std::filesystem::path& path, std::string_view text,
    const std::function<Result<void>(const std::optional<std::string>& bytes)>& unchanged);

}  // namespace corvanta::base
