// The fake-IP range 198.18.0.0/15. An address from it that reaches an
// outbound is one the fake-IP pool no longer maps; connecting to it would
// loop back into the adapter, so the outbounds and the resolver refuse it.
#pragma once

#include "base/ip_addr.hpp"
#include "base/service_constants.hpp"

namespace corvanta::proxy {

constexpr bool is_fake_ipv4(const base::Ipv4Addr& a) { return base::in_fake_ip_range(a); }

constexpr bool is_fake_ip(const base::IpAddr& a) { return a.is_v4() && is_fake_ipv4(a.v4()); }

}  // namespace corvanta::proxy
