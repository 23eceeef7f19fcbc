#include "base/replacement_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text_file.hpp"

namespace corvanta::base {
namespace {

namespace fs = std::filesystem;

// The rename itself reaches the disk only when the folder is flushed too.
void flush_folder(const fs::path& file) {
    const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

Result<std::intptr_t> ReplacementFile::create_exclusive(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Error::from_errno(errno);
    return std::intptr_t{fd};
}

bool ReplacementFile::is_own_regular_file(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

void ReplacementFile::close() {
    if (handle_ != kClosed) ::close(static_cast<int>(handle_));
    handle_ = kClosed;
}

Result<void> ReplacementFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> ReplacementFile::finish(fs::perms mode) {
    const int fd = static_cast<int>(handle_);
    // The replaced file's owner and group stay (the file itself, never a
    // link's target): whoever owns config.yaml may still edit it, by hand
    // and through the control API. Only root may give a file away; the
    // replacement of anyone else stays theirs (EPERM).
    struct stat old {};
    struct stat now {};
    if (::lstat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fstat(fd, &now) == 0 &&
        (old.st_uid != now.st_uid || old.st_gid != now.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0 &&
        errno != EPERM)
        return Error::from_errno(errno);
    if (::fchmod(fd, static_cast<mode_t>(mode & fs::perms::mask)) != 0 || ::fsync(fd) != 0)
        return Error::from_errno(errno);
    const int closed = ::close(fd);
    handle_ = kClosed;
    if (closed != 0) return Error::from_errno(errno);
    return {};
}

Result<void> ReplacementFile::rename_over() {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return Error::from_errno(errno);
    flush_folder(target_);
    return {};
}

Result<std::optional<std::string>> ReplacementFile::swap_into_place() {
    // Swapped in one step, the old file keeps every byte written into it up
    // to the swap, and stays at the temporary name to be read.
    if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
        flush_folder(target_);
        auto displaced = read_file_bytes(temp_);
        std::error_code ignored;
        fs::remove(temp_, ignored);
        if (!displaced) return std::move(displaced).error();
        return std::optional<std::string>(std::move(*displaced));
    }
    if (errno != ENOENT && errno != EINVAL && errno != ENOSYS) return Error::from_errno(errno);
    // No target (or a file system that cannot swap): read, then rename.
    std::optional<std::string> before;
    if (auto bytes = read_file_bytes(target_)) before = std::move(*bytes);
    if (auto moved = rename_over(); !moved) return std::move(moved).error();
    return before;
}

}  // namespace corvanta::base
