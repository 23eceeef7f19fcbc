// The physical network card that the service's own sockets must use.
//
// The engine publishes the card's interface index when it finds the physical
// default route and sets it back to 0 when it stops (the card may have
// changed by the next time); while it is 0 (also always in the agent, which
// has no engine) the service's sockets follow the ordinary routing.
#pragma once

#include <atomic>
#include <cstdint>

namespace corvanta::proxy {

// One per engine runtime (the agent has its own), shared with its outbounds.
class PhysicalCard {
public:
    // Stores the index (sequentially consistent).
    void set_index(std::uint32_t index) { index_.exchange(index); }
    // The index last published, 0 when none is known.
    std::uint32_t index() const { return index_.load(); }

private:
    std::atomic<std::uint32_t> index_{0};
};

}  // namespace corvanta::proxy
