// Flows through an upstream SOCKS5 proxy (RFC 1928), with user name and
// password authentication (RFC 1929) when both are configured.
#pragma once

#include <string>

#include "proto/config.hpp"
#include "proxy/direct_resolver.hpp"
#include "proxy/outbound.hpp"

namespace corvanta::proxy {

class Socks5Outbound final : public Outbound {
public:
    // Resolves and connects to the server through `path`; `tag` names the
    // outbound in the warning of a proxy that cannot be reached.
    Socks5Outbound(proto::ProxyServer server, DirectPathHandle path, std::string tag = {})
        : server_(std::move(server)), path_(std::move(path)), tag_(std::move(tag)) {}

    asio::awaitable<base::Result<void>> handle(std::unique_ptr<ProxyStream> stream,
                                               const proto::TargetAddr& target) const override;
    asio::awaitable<void> start(std::unique_ptr<ProxyStream> stream, const proto::TargetAddr& target,
                                Finished finished) const override;

    const proto::ProxyServer& server() const { return server_; }

private:
    proto::ProxyServer server_;
    DirectPathHandle path_;
    std::string tag_;
};

}  // namespace corvanta::proxy
