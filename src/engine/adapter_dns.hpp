// The DNS server address given to the adapter.
//
// Not the adapter's own address: the system delivers packets to its own
// address locally, so queries sent there would never enter the adapter and
// never reach the fake-IP responder. Another host of the adapter's /24 is
// routed into the adapter instead.
#pragma once

#include "base/ip_addr.hpp"

namespace corvanta::engine {

// The .1 host of the adapter's /24, or the .2 host when the adapter is .1.
constexpr base::Ipv4Addr adapter_dns_server(base::Ipv4Addr adapter) {
    auto o = adapter.octets();
    return base::Ipv4Addr(o[0], o[1], o[2], o[3] == 1 ? 2 : 1);
}

}  // namespace corvanta::engine
