/*
 * Binds a socket to an interface by index, reads the index back from the kernel, and checks the
 * error for a bad descriptor.
 */
#include "platform/socket_binding.hpp"

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/linux/unique_fd.hpp"

namespace corvanta::platform {
namespace {

TEST(SocketBinding, SetsTheInterfaceIndexAndReportsFailures) {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(s);
    // Only root tries the real binding; other users run just the failure below.
    if (::geteuid() == 0) {
        EXPECT_TRUE(bind_socket_to_interface(s.get(), SocketFamily::Ipv4, ::if_nametoindex("lo")));
        int bound = 0;
        socklen_t len = sizeof(bound);
        ASSERT_EQ(::getsockopt(s.get(), SOL_SOCKET, 62 /* SO_BINDTOIFINDEX */, &bound, &len), 0);
        EXPECT_EQ(static_cast<unsigned>(bound), ::if_nametoindex("lo"));
    }
    // Descriptor -1 fails for every user, so this part needs no privileges.
    auto bad = bind_socket_to_interface(-1, SocketFamily::Ipv4, 1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace corvanta::platform
