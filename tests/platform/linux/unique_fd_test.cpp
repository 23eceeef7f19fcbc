#include "platform/linux/unique_fd.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

namespace corvanta::platform {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Each descriptor is closed exactly once: by the last owner, by reset or
// by move assignment over it, never by the one that released it.
TEST(UniqueFd, ClosesOnceWhateverTheOwnerDoes) {
    int first = -1;
    int second = -1;
    {
        UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(a);
        first = a.get();
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), first);

        UniqueFd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        second = c.get();
        c = std::move(b);  // closes c's own descriptor
        EXPECT_FALSE(is_open(second));
        EXPECT_TRUE(is_open(first));
    }
    EXPECT_FALSE(is_open(first));

    UniqueFd d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    int kept = d.release();
    EXPECT_FALSE(d);
    d.reset();
    EXPECT_TRUE(is_open(kept));
    ::close(kept);

    EXPECT_FALSE(UniqueFd(-1));
}

}  // namespace
}  // namespace corvanta::platform
