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
#include "base/utf8.hpp"

namespace corvanta::base {
namespace {

std::filesystem::path with_suffix(const std::filesystem::path& p, const char* suffix) {
    auto s = p;
    s += suffix;
    return s;
}

Result<void> write_whole(const std::filesystem::path& p, std::string_view text) {
    errno = 0;
    std::FILE* out = open_private_file(p, "wb");
    if (out == nullptr) return errno ? Error::from_errno(errno) : Error("cannot create the file");
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
    const int write_errno = errno;
    if (std::fclose(out) != 0 || !written) {
        const int e = written ? errno : write_errno;
        return e ? Error::from_errno(e) : Error(written ? "cannot close the file" : "cannot write the file");
    }
    return {};
}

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

Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view text,
                                     const std::function<Result<void>()>& before_rename) {
    std::lock_guard turn(writer_lock(path));
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    const bool exists = !ec && std::filesystem::exists(st);
    if (exists && (st.permissions() & std::filesystem::perms::owner_write) == std::filesystem::perms::none)
        return Error::from_error_code(std::make_error_code(std::errc::permission_denied));

    const auto tmp = with_suffix(path, ".tmp");
    if (auto w = write_whole(tmp, text); !w) {
        std::filesystem::remove(tmp, ec);
        return std::move(w).error().context(fmt::format("写入 {} 失败", path_display(tmp)));
    }
    if (exists) std::filesystem::permissions(tmp, st.permissions(), ec);
    if (before_rename) {
        if (auto go = before_rename(); !go) {
            std::filesystem::remove(tmp, ec);
            return go;
        }
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        auto e = Error::from_error_code(ec);
        std::filesystem::remove(tmp, ec);
        return std::move(e).context(fmt::format("无法以 {} 替换 {}", path_display(tmp), path_display(path)));
    }
    return {};
}

}  // namespace corvanta::base
