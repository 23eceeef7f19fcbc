// The physical network card that the service's own sockets must use.
//
// The engine publishes the card's interface index when it finds the physical
// default route and sets it back to 0 when it stops (the card may have
// changed by the next time); while it is 0 (also always in the agent, which
// has no engine) the service's sockets follow the ordinary routing.
#pragma once

#include <cstdint>

namespace corvanta::proxy {

// Stores the index (sequentially consistent).
void set_physical_interface_index(std::uint32_t index);

// The index last published, 0 when none is known.
std::uint32_t physical_interface_index();

}  // namespace corvanta::proxy
