// The addresses this computer holds on its network interfaces.
#pragma once

#include <vector>

#include "base/ip_addr.hpp"

namespace corvanta::platform {

// Every IPv4 and IPv6 address of every interface, loopback included; empty
// when the system cannot be asked. Reads the system's table on each call.
std::vector<base::IpAddr> host_addresses();

}  // namespace corvanta::platform
