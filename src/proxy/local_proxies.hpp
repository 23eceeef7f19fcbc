// The proxy outbounds whose proxy runs on this computer. Such a proxy
// connects on from here with its own account, so what it carries needs two
// kinds of care: the control API does not take what it relays for the
// requests of a local user, and the engine sends the proxy's own upstream
// connections direct instead of back into the proxy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/ip_addr.hpp"
#include "proto/config.hpp"

namespace corvanta::proxy {

// An outbound whose proxy runs on this computer, by its tag and the
// address and port its proxy is configured on (proxy::this_computer_address
// of its server): only the listener there is that proxy.
struct LocalProxy {
    std::string tag;
    base::SocketAddr address;
    bool operator==(const LocalProxy&) const = default;
};

// Whether `outbound` is a SOCKS5 or HTTP outbound whose server names this
// computer (a loopback or own address, "localhost", a name under
// ".localhost": names_this_computer; other names are not resolved).
bool is_local_proxy(const proto::OutboundConfig& outbound);

// The outbounds of `outbounds` that is_local_proxy, in configuration order.
std::vector<LocalProxy> local_proxies(const std::vector<proto::OutboundConfig>& outbounds);

}  // namespace corvanta::proxy
