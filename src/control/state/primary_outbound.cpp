#include "control/state/primary_outbound.hpp"

#include <algorithm>
#include <utility>

namespace corvanta::control {

bool place_new_primary(std::vector<proto::OutboundConfig>& outbounds, std::string_view from, std::string_view to) {
    auto tagged = [](std::string_view tag) { return [tag](const proto::OutboundConfig& o) { return o.tag == tag; }; };
    const auto new_primary = std::find_if(outbounds.begin(), outbounds.end(), tagged(to));
    if (new_primary == outbounds.end()) return false;
    auto slot = std::find_if(outbounds.begin(), new_primary, tagged(from));
    // The old primary is gone or stands behind (the lists disagree): the
    // slot is the first proxy's, as the dispatcher sees it.
    if (slot == new_primary)
        slot = std::find_if(outbounds.begin(), new_primary, [](const auto& o) { return o.protocol.is_proxy(); });
    if (slot != new_primary) std::iter_swap(slot, new_primary);
    return true;
}

}  // namespace corvanta::control
