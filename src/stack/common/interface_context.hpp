// InterfaceContext: what the interface lends a socket while the socket
// processes a segment or produces one: the current time, the stack's random
// source and the device's limits.
//
// The interface owns one and passes it by reference to every socket call
// (accepts, process, dispatch, poll_at); sockets never keep it.
#pragma once

#include <cstddef>

#include "stack/common/stack_rng.hpp"
#include "stack/time.hpp"
#include "stack/wire/checksum.hpp"

namespace brindle {

struct InterfaceContext {
    // The instant of the current poll, from the caller's clock.
    Instant now;
    StackRng rng;
    // The largest IP packet the device carries, in octets (header included).
    std::size_t max_transmission_unit = 1504;
    ChecksumCaps checksum;
    // The largest IP packet of a TCP segment that the device cuts into
    // MTU-sized ones (DeviceCaps::tcp_offload_packet); 0: none.
    std::size_t tcp_offload_packet = 0;
};

}  // namespace brindle
