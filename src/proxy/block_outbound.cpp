/*
 * Drops a flow by destroying its stream, then reports success, not an error.
 */
#include "proxy/block_outbound.hpp"

#include "base/log_text.hpp"
#include "base/logger_of.hpp"

namespace corvanta::proxy {

constexpr auto lg = &base::log::logger_of<"corvanta_proxy::block">;

asio::awaitable<base::Result<void>> BlockOutbound::handle(std::unique_ptr<ProxyStream> stream,
                                                          const proto::TargetAddr& target) const {
    lg().debug("策略命中 Block: 主动丢弃目标 {} 的连接", base::loggable(target.to_string()));
    // Destroyed explicitly, as the parameter would otherwise live as long as the coroutine frame.
    stream.reset();
    co_return base::ok();
}

}  // namespace corvanta::proxy
