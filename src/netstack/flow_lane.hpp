// The stack's lanes: several independent stacks, each on a thread of its
// own, share the adapter; every connection belongs to one lane, chosen by
// its addresses and ports, so that several bulk flows are carried by several
// threads while each connection stays on one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvanta::netstack {

// Which of `lanes` stacks takes a packet from the adapter: a TCP segment by
// its addresses and ports (every segment of a connection alike); anything
// else (UDP, ICMP, what does not read) the first. Headers only, no
// checksums: the stack checks the packet itself.
std::size_t flow_lane(std::span<const std::uint8_t> packet, std::size_t lanes);

}  // namespace corvanta::netstack
