// The fixed values the whole service agrees on: the user's own local proxy
// client, the control API's first port and the fake-IP range. Every layer
// (the fake-IP pool, platform's split routes and the outbounds' and
// resolver's fake-address refusal included) reads them from here, so that
// they cannot drift apart.
#pragma once

#include <cstdint>

#include "base/ip_addr.hpp"

namespace corvanta::base {

// The user's own proxy client on this computer: the node, system proxy and
// launch proxy that stand in when nothing else is configured.
inline constexpr const char* kLocalProxyHost = "127.0.0.1";
inline constexpr std::uint16_t kLocalProxyPort = 10808;
inline constexpr const char* kLocalProxyAddress = "127.0.0.1:10808";
// The tag of that proxy client's outbound; "local-socks" also names "the
// first proxy outbound" when the dispatcher is asked for it.
inline constexpr const char* kLocalSocksTag = "local-socks";

// The control API's port (`corvanta run`), the first one the desktop
// program tries.
inline constexpr std::uint16_t kApiPort = 9090;

// The fake-IP range 198.18.0.0/15: the fake-IP responder hands out addresses
// from it, the adapter takes it through a split route, and an address from
// it that reaches an outbound is refused.
inline constexpr const char* kFakeIpRange = "198.18.0.0/15";
inline constexpr Ipv4Addr kFakeIpNetwork{198, 18, 0, 0};
inline constexpr int kFakeIpPrefixLength = 15;
// The first address the pool hands out from the top of its cycle, and how
// many addresses the cycle has (198.18.0.1 up to 198.18.253.232).
inline constexpr Ipv4Addr kFakeIpFirst{198, 18, 0, 1};
inline constexpr std::uint32_t kFakeIpPoolSize = 65000;

// Whether the IPv4 address lies inside kFakeIpRange.
constexpr bool in_fake_ip_range(const Ipv4Addr& a) {
    constexpr std::uint32_t mask = ~std::uint32_t{0} << (32 - kFakeIpPrefixLength);
    return (a.to_u32() & mask) == kFakeIpNetwork.to_u32();
}

static_assert(in_fake_ip_range(kFakeIpFirst) &&
                  in_fake_ip_range(Ipv4Addr::from_u32(kFakeIpFirst.to_u32() + kFakeIpPoolSize - 1)),
              "the pool's cycle lies inside the range");

// An IPv6 address is never fake, an IPv4-mapped one included: the responder
// hands out IPv4 addresses only.
constexpr bool in_fake_ip_range(const IpAddr& a) { return a.is_v4() && in_fake_ip_range(a.v4()); }

}  // namespace corvanta::base
