#include "platform/service_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace corvanta::platform {
namespace {

// Whether `path` still names the file open on `fd`.
bool names_open_file(const std::filesystem::path& path, int fd) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

class LockGuard final : public ServiceInstanceGuard {
public:
    LockGuard(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    // The file goes with the lock: while we hold it nobody else can, so the
    // file the path names, when it is ours, is no one else's lock.
    ~LockGuard() override {
        if (names_open_file(path_, fd_)) ::unlink(path_.c_str());
        ::close(fd_);  // releases the lock
    }

private:
    std::filesystem::path path_;
    int fd_;
};

// A real folder (no link) of ours, closed to others' writes; made so when
// it is missing.
bool prepare_folder(const std::filesystem::path& folder, mode_t mode) {
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    return (st.st_mode & 022) == 0;
}

}  // namespace

ServiceClaim claim_service_instance(const std::string& name) {
    struct stat ns {};
    if (::stat("/proc/self/ns/net", &ns) != 0) return {};
    const bool root = ::geteuid() == 0;
    const std::filesystem::path folder =
        root ? std::filesystem::path("/run/corvanta") : std::filesystem::path("/tmp/corvanta-" + std::to_string(::geteuid()));
    if (!prepare_folder(folder, root ? 0755 : 0700)) return {};
    const auto lock = folder / (name + "-" + std::to_string(ns.st_ino) + ".lock");
    // A file that an instance removed as it let go may still be open here:
    // its lock counts for nothing, the one the path names now does.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return {};
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK) return {ServiceClaim::Outcome::already_running, nullptr};
            return {};
        }
        if (names_open_file(lock, fd)) return {ServiceClaim::Outcome::held, std::make_unique<LockGuard>(lock, fd)};
        ::close(fd);
    }
    return {};
}

}  // namespace corvanta::platform
