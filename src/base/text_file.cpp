#include "base/text_file.hpp"

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/path_display.hpp"
#include "base/private_file.hpp"
#include "base/replacement_file.hpp"
#include "base/utf8.hpp"

namespace corvanta::base {
namespace {

// One lock per file that this process replaces; the map only grows, by the
// handful of files the service keeps. Process-wide because a file is: two
// writers of one file in one process must take turns whoever holds them.
std::mutex& writer_lock(const std::filesystem::path& path) {
    static std::mutex registry_mu;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::error_code ec;
    auto key = path_display(std::filesystem::absolute(path, ec).lexically_normal());
    if (ec) key = path_display(path);
    std::lock_guard g(registry_mu);
    auto& slot = locks[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

}  // namespace

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes) return bytes;
    return utf8_text(std::move(*bytes));
}

Result<std::string> utf8_text(std::string bytes) {
    if (!is_valid_utf8(bytes)) return Error("stream did not contain valid UTF-8");
    return bytes;
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    if (ec) return Error::from_error_code(ec);
    if (std::filesystem::is_directory(st))
        return Error::from_error_code(std::make_error_code(std::errc::is_a_directory));
    if (!std::filesystem::is_regular_file(st)) return Error("not a regular file");
    if (std::filesystem::file_size(path, ec) > kMaxTextFileBytes && !ec)
        return Error(fmt::format("file larger than {} bytes", kMaxTextFileBytes));
    errno = 0;
    std::FILE* in = open_private_file(path, "rb");
    if (in == nullptr) return errno ? Error::from_errno(errno) : Error("cannot open the file");
    // Read in pieces up to one byte past the cap: the file may grow after
    // the size check.
    std::string text;
    char piece[65536];
    while (text.size() <= kMaxTextFileBytes) {
        const std::size_t got = std::fread(piece, 1, sizeof piece, in);
        text.append(piece, got);
        if (got < sizeof piece) break;
    }
    const bool failed = std::ferror(in) != 0;
    const int read_errno = errno;
    std::fclose(in);
    if (failed) return read_errno ? Error::from_errno(read_errno) : Error("cannot read the file");
    if (text.size() > kMaxTextFileBytes) return Error(fmt::format("file larger than {} bytes", kMaxTextFileBytes));
    return text;
}

namespace {

// The file's permission bits for the replacement; refused when the file is
// read-only for its owner.
Result<std::filesystem::perms> writable_mode(const std::filesystem::path& path) {
    const auto mode = replacement_mode(path);
    std::error_code ec;
    if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::regular &&
        (mode & std::filesystem::perms::owner_write) == std::filesystem::perms::none)
        return Error::from_error_code(std::make_error_code(std::errc::permission_denied));
    return mode;
}

// Writes `text` beside `path` and renames it over `path`; the caller holds
// the writer lock. `before_rename` may stop it, with its own error. With
// `displaced`, the bytes the rename displaced are read into it.
Result<void> put_in_place(const std::filesystem::path& path, std::string_view text, std::filesystem::perms mode,
                          const std::function<Result<void>()>& before_rename,
                          std::optional<std::string>* displaced = nullptr) {
    auto file = ReplacementFile::create_beside(path);
    if (!file) return std::move(file).error().context(fmt::format("写入 {} 失败", path_display(path)));
    const std::string tmp = path_display(file->temp_path());
    if (auto w = file->write(text); !w) return std::move(w).error().context(fmt::format("写入 {} 失败", tmp));
    bool stopped = false;
    auto hook = [&]() -> Result<void> {
        if (!before_rename) return {};
        auto go = before_rename();
        stopped = !go;
        return go;
    };
    Result<void> replaced;
    if (displaced == nullptr) {
        replaced = file->commit(mode, hook);
    } else if (auto old = file->commit_and_read_displaced(mode, hook)) {
        *displaced = std::move(*old);
    } else {
        replaced = std::move(old).error();
    }
    if (!replaced && !stopped)
        return std::move(replaced).error().context(fmt::format("无法以 {} 替换 {}", tmp, path_display(path)));
    return replaced;
}

}  // namespace

Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view text,
                                     const std::function<Result<void>()>& before_rename) {
    std::lock_guard turn(writer_lock(path));
    auto mode = writable_mode(path);
    if (!mode) return std::move(mode).error();
    return put_in_place(path, text, *mode, before_rename);
}

Result<void> replace_file_checked(
    const std::filesystem::path& path, std::string_view text,
    const std::function<Result<void>(const std::optional<std::string>& bytes)>& unchanged) {
    std::lock_guard turn(writer_lock(path));
    auto mode = writable_mode(path);
    if (!mode) return std::move(mode).error();
    auto look = [&]() -> Result<void> {
        auto bytes = read_file_bytes(path);
        return unchanged(bytes ? std::optional<std::string>(std::move(*bytes)) : std::nullopt);
    };
    std::optional<std::string> displaced;
    if (auto replaced = put_in_place(path, text, *mode, look, &displaced); !replaced) return replaced;
    if (auto go = unchanged(displaced); !go) {
        // Someone wrote between the look and the rename: their text goes
        // back in place, and the caller starts again from it.
        if (displaced) (void)put_in_place(path, *displaced, *mode, {});
        return go;
    }
    return {};
}

}  // namespace corvanta::base
