// An outbound: the way one flow leaves the service once the rules have named
// it (direct, through an upstream proxy, or blocked).
//
// Implementations are immutable and shared through std::shared_ptr<const
// Outbound>, so one object serves any number of flows at the same time.
#pragma once

#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "base/result.hpp"
#include "proto/model.hpp"
#include "proxy/proxy_stream.hpp"

namespace corvanta::proxy {

class Outbound {
public:
    virtual ~Outbound() = default;

    // Connects to `target`, relays both directions and completes with
    // success, or with an error whose context names the step that failed.
    // Takes the stream and destroys it (closing the flow) before completing,
    // on every path. `target` must stay alive until the operation completes.
    // Failures are returned, never logged here: the caller logs them.
    virtual asio::awaitable<base::Result<void>> handle(std::unique_ptr<ProxyStream> stream,
                                                       const proto::TargetAddr& target) const = 0;
    // As `handle`, but the caller's wait ends once the connection stands:
    // the relay then runs by itself on the caller's executor, holding
    // nothing of the caller (an idle flow keeps no frame of its own), and
    // `finished` receives the outcome, a failure to connect included,
    // exactly once. `target` must stay alive until the operation completes.
    // By default it waits for `handle` and hands on its outcome.
    using Finished = std::function<void(base::Result<void>)>;
    virtual asio::awaitable<void> start(std::unique_ptr<ProxyStream> stream, const proto::TargetAddr& target,
                                        Finished finished) const;
};

using OutboundHandle = std::shared_ptr<const Outbound>;

}  // namespace corvanta::proxy
