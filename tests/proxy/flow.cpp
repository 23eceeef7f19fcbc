/*
 * Runs an outbound on a thread of its own while the calling thread plays the application over a
 * loopback socket pair.
 */
#include "flow.hpp"

#include <thread>

#include "proxy/tcp_proxy_stream.hpp"
#include "support/run_coroutine.hpp"

namespace corvanta::testing {

namespace {

FlowResult run(const proxy::Outbound& outbound, const proto::TargetAddr& target, const Bytes& payload,
               Exchange (*play)(tcp::socket&, const Bytes&)) {
    // Only `io` is ever run; `outside` has no thread running it.
    asio::io_context outside, io;
    auto pair = make_socket_pair(outside, io);
    auto stream = std::make_unique<proxy::TcpProxyStream>(std::move(pair.flow));
    // Spawned before the thread starts, so io.run() finds work and does not return at once.
    auto fut = start_coroutine(io, outbound.handle(std::move(stream), target));
    std::thread runner([&] { io.run(); });
    auto seen = play(pair.app, payload);
    // Joined first, so the outbound has finished before its result is read.
    runner.join();
    return FlowResult{fut.get(), std::move(seen)};
}

}  // namespace

FlowResult run_flow(const proxy::Outbound& outbound, const proto::TargetAddr& target, const Bytes& payload) {
    return run(outbound, target, payload, exchange);
}

FlowResult run_echo_flow(const proxy::Outbound& outbound, const proto::TargetAddr& target, const Bytes& payload) {
    return run(outbound, target, payload, echo_exchange);
}

}  // namespace corvanta::testing
