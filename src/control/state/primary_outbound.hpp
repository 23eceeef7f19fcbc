// Where a new primary proxy goes among the outbounds when the failover
// switches to it or the user makes it the primary ("设为主力"). The first
// outbound is the default for connections that no rule matches, and the
// first proxy outbound is where rules naming "proxy" or "local-socks" go:
// the new primary takes the old primary's place, and the old one moves to
// where the new one stood. So the first outbound stays first (a `direct`
// there keeps what no rule matches going direct) unless it was the old
// primary itself, and the new primary becomes the proxy the old one was.
#pragma once

#include <string_view>
#include <vector>

#include "proto/config.hpp"

namespace corvanta::control {

// Moves the first outbound tagged `to` into the old primary's place: the
// first outbound tagged `from` when it stands before it, else the first
// proxy outbound when that stands before it (the primary slot); the two
// change places. False when no outbound is tagged `to` (nothing changes);
// true otherwise, also when it already holds the primary slot.
bool place_new_primary(std::vector<proto::OutboundConfig>& outbounds, std::string_view from, std::string_view to);

}  // namespace corvanta::control
