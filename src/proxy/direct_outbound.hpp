// Flows straight to their destination through the physical network card.
#pragma once

#include "proxy/direct_resolver.hpp"
#include "proxy/outbound.hpp"

namespace corvanta::proxy {

class DirectOutbound final : public Outbound {
public:
    // Resolves and connects through `path` (its card and resolver).
    explicit DirectOutbound(DirectPathHandle path) : path_(std::move(path)) {}

    // Refuses fake addresses (198.18.0.0/15) that the fake-IP pool no longer
    // maps, resolves domain targets with the direct resolver, refuses a
    // target that is or resolves to this computer (proxy/own_host.hpp) with
    // a warning, connects through the physical card and relays.
    asio::awaitable<base::Result<void>> handle(std::unique_ptr<ProxyStream> stream,
                                               const proto::TargetAddr& target) const override;
    asio::awaitable<void> start(std::unique_ptr<ProxyStream> stream, const proto::TargetAddr& target,
                                Finished finished) const override;

    const DirectPathHandle& path() const { return path_; }

private:
    DirectPathHandle path_;
};

}  // namespace corvanta::proxy
