/*
 * Lets an outbound that implements only handle serve start too, at the price of a caller that
 * waits throughout.
 */
#include "proxy/outbound.hpp"

namespace corvanta::proxy {

asio::awaitable<void> Outbound::start(std::unique_ptr<ProxyStream> stream, const proto::TargetAddr& target,
                                      Finished finished) const {
    base::Result<void> outcome = co_await handle(std::move(stream), target);
    finished(std::move(outcome));
}

}  // namespace corvanta::proxy
