// The two-direction copy between a flow's client and its upstream
// connection, shared by the direct, SOCKS5 and HTTP CONNECT outbounds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "proxy/proxy_stream.hpp"

namespace corvanta::proxy {

struct RelayCounts {
    std::uint64_t upload = 0;    // client -> upstream
    std::uint64_t download = 0;  // upstream -> client
};

// Copies client -> upstream and upstream -> client at the same time, each
// through its own 64 KB buffer while data flows (allocated then; a quiet
// direction waits for readiness with neither buffer nor coroutine). When one
// direction's source reaches end of stream, the other side's write half is
// shut down, so the end of stream passes through (a server that ends its
// reply by closing is seen to close).
// Completes with both byte counts once both directions are done, or with the
// first input/output error of either (the other direction is then
// cancelled). Both streams are closed when it completes.
asio::awaitable<base::Result<RelayCounts>> relay_both_ways(std::unique_ptr<ProxyStream> client,
                                                          asio::ip::tcp::socket upstream);

// The same relay without a caller that waits: it runs by itself on a strand
// of `executor` (the flow's own when it is one) and calls `done` there with
// the outcome once both directions are over. An idle connection then holds
// only the relay's own small state.
using RelayDone = std::function<void(base::Result<RelayCounts>)>;
void start_relay(std::unique_ptr<ProxyStream> client, asio::ip::tcp::socket upstream,
                 const asio::any_io_executor& executor, RelayDone done);

// The error of a write that accepted no byte.
inline constexpr const char* kWriteZeroMessage = "write zero byte into writer";

}  // namespace corvanta::proxy
