/*
 * Gives each listener on the wanted port a closeness rank and keeps, in one pass, the positions
 * that share the lowest rank.
 */
#include "sniffer/listener_choice.hpp"

#include <optional>

namespace corvanta::sniffer {
namespace {

// How closely a listener bound to `bound` matches connections to `target`
// (lower: closer); nothing when it never gets them.
std::optional<int> closeness(const base::IpAddr& bound, const base::IpAddr& target) {
    if (bound.unmapped() == target) return 0;
    if (bound.is_unspecified() && bound.is_v4() == target.is_v4()) return 1;
    if (bound.is_unspecified() && bound.is_v6() && target.is_v4()) return 2;
    return std::nullopt;
}

}  // namespace

std::vector<std::size_t> reached_listeners(std::span<const base::SocketAddr> listening,
                                           const base::SocketAddr& address) {
    // closeness unmaps only the bound side, so the target has to arrive already unmapped.
    const base::IpAddr target = address.ip.unmapped();
    std::vector<std::size_t> best;
    std::optional<int> best_closeness;
    for (std::size_t i = 0; i < listening.size(); ++i) {
        if (listening[i].port != address.port) continue;
        const auto c = closeness(listening[i].ip, target);
        if (!c || (best_closeness && *c > *best_closeness)) continue;
        // With ranks 2, 1, 1 the first 1 clears the list and the second is appended, leaving
        // positions 1 and 2 in ascending order.
        if (!best_closeness || *c < *best_closeness) best.clear();
        best_closeness = c;
        best.push_back(i);
    }
    return best;
}

}  // namespace corvanta::sniffer
