#include "platform/service_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace corvanta::platform {
namespace {

class LockGuard final : public ServiceInstanceGuard {
public:
    explicit LockGuard(int fd) : fd_(fd) {}
    ~LockGuard() override { ::close(fd_); }  // releases the lock

private:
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
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return {};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return {ServiceClaim::Outcome::already_running, nullptr};
        return {};
    }
    return {ServiceClaim::Outcome::held, std::make_unique<LockGuard>(fd)};
}

}  // namespace corvanta::platform
