/*
 * Asks the Windows routing table which IPv4 route a destination would take, and returns the
 * interface index with a readable line of text. Addresses pass through a DWORD whose bytes in
 * memory are in network order, on the way in and on the way out.
 */
#include "platform/route_lookup.hpp"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <fmt/format.h>

namespace corvanta::platform {
namespace {

base::Ipv4Addr from_network_order(DWORD value) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&value);
    return base::Ipv4Addr(b[0], b[1], b[2], b[3]);
}

}  // namespace

// (No handle is opened here: a failure means the system has no route.)
RouteLookupResult route_to(const base::Ipv4Addr& destination) {
    const auto& o = destination.octets();
    DWORD dest = 0;
    auto* d = reinterpret_cast<std::uint8_t*>(&dest);
    for (int i = 0; i < 4; ++i) d[i] = o[i];
    MIB_IPFORWARDROW row{};
    // An empty optional is a valid answer here, not an error. The 0 leaves the source address
    // open.
    if (::GetBestRoute(dest, 0, &row) != NO_ERROR) return std::optional<ChosenRoute>();
    std::string text = fmt::format("{} mask {} via {} ifIndex {} metric {}",
                                   from_network_order(row.dwForwardDest).to_string(),
                                   from_network_order(row.dwForwardMask).to_string(),
                                   from_network_order(row.dwForwardNextHop).to_string(), row.dwForwardIfIndex,
                                   row.dwForwardMetric1);
    return std::optional<ChosenRoute>(ChosenRoute{static_cast<std::uint32_t>(row.dwForwardIfIndex), std::move(text)});
}

}  // namespace corvanta::platform
