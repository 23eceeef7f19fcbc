// The one owner of a file descriptor: closed when the owner goes, so that no
// early return of the Linux back ends can leak one.
#pragma once

#include <unistd.h>

#include <utility>

namespace corvanta::platform {

class UniqueFd {
public:
    UniqueFd() = default;
    // Takes `fd` over; a negative value means none.
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Hands the descriptor to the caller, who closes it.
    int release() { return std::exchange(fd_, -1); }

    // Closes the descriptor held (if any) and takes `fd` over.
    void reset(int fd = -1) {
        int old = std::exchange(fd_, fd);
        if (old >= 0) ::close(old);
    }

private:
    int fd_ = -1;
};

}  // namespace corvanta::platform
