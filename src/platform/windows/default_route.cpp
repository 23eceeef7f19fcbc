#include "platform/default_route.hpp"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include "base/ip_addr.hpp"

namespace corvanta::platform {

std::optional<DefaultRoute> find_default_route() {
    MIB_IPFORWARDROW row{};
    if (::GetBestRoute(0, 0, &row) != NO_ERROR) return std::nullopt;
    // dwForwardNextHop holds the address in network byte order.
    const auto* b = reinterpret_cast<const std::uint8_t*>(&row.dwForwardNextHop);
    // Network order puts the first octet at the lowest address, so b[0] to b[3] are already in
    // dotted order.
    return DefaultRoute{static_cast<std::uint32_t>(row.dwForwardIfIndex), base::Ipv4Addr(b[0], b[1], b[2], b[3]).to_string()};
}

}  // namespace corvanta::platform
