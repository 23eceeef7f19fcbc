// Whom an agent client's places are charged to: owners that must be told
// apart get keys of their own, and one host's addresses share one.
#include "apps/agent/client_places.hpp"

#include <gtest/gtest.h>

namespace corvanta::apps::agent {
namespace {

ClientOwner remote(const char* address) { return remote_client_owner(*base::IpAddr::parse(address)); }

ClientOwner local(std::optional<std::uint32_t> uid, std::optional<std::uint32_t> pid) {
    platform::Requester who;
    who.uid = uid;
    who.pid = pid;
    return local_client_owner(who);
}

TEST(ClientPlaces, OwnersAreToldApartAndOneHostIsOne) {
    const struct {
        const char* what;
        ClientOwner owner;
        const char* text;
    } cases[] = {
        {"an account", local(1000, std::nullopt), "用户 1000"},
        {"root", local(0, std::nullopt), "用户 0"},
        {"a process (Windows)", local(std::nullopt, 4242), "进程 4242"},
        {"a process of id 0", local(std::nullopt, 0), "进程 0"},
        {"no owner found", local_client_owner(std::nullopt), "未知"},
        {"a remote address", remote("192.0.2.1"), "远程 192.0.2.1"},
        {"the address of account 5's id", remote("0.0.0.5"), "远程 0.0.0.5"},
        {"an IPv6 host", remote("2001:db8::1"), "远程 2001:db8::/64"},
        {"another /64", remote("2001:db8:0:1::1"), "远程 2001:db8:0:1::/64"},
        {"a link-local host", remote("fe80::1"), "远程 fe80::/64"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.owner.text, c.text) << c.what;
        for (const auto& other : cases)
            if (&other != &c) EXPECT_NE(c.owner.key, other.owner.key) << c.what << " / " << other.what;
    }
    // One host: any address of its /64, its IPv4 address however it comes.
    EXPECT_EQ(remote("2001:db8::ffff:1234").key, remote("2001:db8::1").key);
    EXPECT_EQ(remote("::ffff:192.0.2.1").key, remote("192.0.2.1").key);
    EXPECT_EQ(remote("::ffff:192.0.2.1").text, "远程 192.0.2.1");
    EXPECT_EQ(local(1000, 77).key, local(1000, std::nullopt).key) << "the account, whichever process";
}

}  // namespace
}  // namespace corvanta::apps::agent
