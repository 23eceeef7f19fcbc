// Transport endpoints: an address with a port.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "stack/wire/ip_address.hpp"

namespace brindle {

// Display is the address text, ":" and the port, without brackets around an
// IPv6 address (fe80::1 port 80 shows as "fe80::1:80"): the stack's log
// records use this form.
struct IpEndpoint {
    IpAddress addr;
    std::uint16_t port = 0;

    std::string to_string() const;
    auto operator<=>(const IpEndpoint&) const = default;
};

// What a listening socket waits on: any own address (no addr) or one, and a
// port. Display "*:53" without an address, else as IpEndpoint.
struct IpListenEndpoint {
    std::optional<IpAddress> addr;
    std::uint16_t port = 0;

    IpListenEndpoint() = default;
    IpListenEndpoint(std::optional<IpAddress> a, std::uint16_t p) : addr(a), port(p) {}
    IpListenEndpoint(const IpEndpoint& ep) : addr(ep.addr), port(ep.port) {}

    // A port is set; the address may be any.
    bool is_specified() const { return port != 0; }
    std::string to_string() const;
    bool operator==(const IpListenEndpoint&) const = default;
};

}  // namespace brindle
