// The physical network card that the service's own sockets must use.
//
// The engine publishes the card's interface index when it finds the physical
// default route; until then (and always in the agent) it is 0 and the
// service's sockets follow the ordinary routing. It is never reset: after the
// engine stops it keeps the last value.
#pragma once

#include <cstdint>

namespace corvanta::proxy {

// Stores the index (sequentially consistent).
void set_physical_interface_index(std::uint32_t index);

// The index last published, 0 when none is known.
std::uint32_t physical_interface_index();

}  // namespace corvanta::proxy
