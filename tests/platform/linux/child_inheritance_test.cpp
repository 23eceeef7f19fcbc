// What programs started by us or by libraries of ours (the web view's
// helpers start theirs without closing our descriptors) get to hold: none of
// our sockets. A shell started the plain way looks at its own descriptors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/unique_fd.hpp"
#include "platform/listen_socket.hpp"

namespace corvanta::platform {
namespace {

std::string link_of(int fd) {
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
}

// True when a shell started with std::system holds the same socket at `fd`.
bool inherited(int fd) {
    const std::string check =
        "[ \"$(readlink /proc/$$/fd/" + std::to_string(fd) + ")\" = '" + link_of(fd) + "' ]";
    return std::system(check.c_str()) == 0;
}

TEST(ChildInheritance, ListenersAndConnectionsStayWithUs) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(listener);
    ASSERT_FALSE(prepare_listen_socket(listener.get()));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);

    UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(keep_from_children(client.get()));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted);
    // The check itself: a socket left as the system makes it is inherited.
    ASSERT_TRUE(inherited(accepted.get()));
    ASSERT_TRUE(keep_from_children(accepted.get()));

    for (int fd : {listener.get(), client.get(), accepted.get()}) EXPECT_FALSE(inherited(fd)) << link_of(fd);
}

}  // namespace
}  // namespace corvanta::platform
