// Who may receive what the service sends to a proxy on this computer.
//
// Such a proxy is a program of some local account; its port is anyone's to
// listen on whenever that program is down, and a listener there receives
// every flow (and the outbound's credentials) meant for the proxy. The
// outbounds therefore ask the guard of their direct path, once the
// connection to a proxy on this computer stands and before anything is
// sent on it, whether the one that accepted it is the proxy.
#pragma once

#include <string_view>

#include <asio/awaitable.hpp>

#include "base/ip_addr.hpp"
#include "base/result.hpp"

namespace corvanta::proxy {

class LocalProxyGuard {
public:
    virtual ~LocalProxyGuard() = default;

    // Whether flows of outbound `tag` may go on over a connection to its
    // proxy at `proxy` (the address and port connected to). An error refuses
    // the flow; the guard has told why, so the caller tells it only at debug.
    virtual asio::awaitable<base::Result<void>> admit(std::string_view tag, const base::SocketAddr& proxy) const = 0;
};

}  // namespace corvanta::proxy
