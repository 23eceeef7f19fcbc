// The two-direction copy between a flow's client and its upstream
// connection, shared by the direct, SOCKS5 and HTTP CONNECT outbounds.
#pragma once

#include <chrono>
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
// direction waits for readiness with neither buffer nor coroutine), or,
// for a client whose queues it reaches in place (ProxyStream::queues),
// straight between those queues and the upstream socket. When one
// direction's source reaches end of stream, the other side's write half is
// shut down, so the end of stream passes through (a server that ends its
// reply by closing is seen to close).
// Completes with both byte counts once both directions are done, or with the
// first input/output error of either (the other direction is then
// cancelled). Both streams are closed when it completes.
//
// Once one direction is over, the other must make progress: when it moves
// nothing for `times.limit` (an application that never answers its
// server's end of stream, say), the relay ends with kHalfCloseIdleMessage,
// and the upstream socket does not wait in CLOSE-WAIT for hours. Once it
// has moved nothing for `times.reclaim_after`, the client is told of the
// idle half-closed relay (ProxyStream::half_closed; half_closed_busy when
// it moves again), and may end it sooner, for the descriptors it holds
// (kHalfCloseReclaimedMessage). A direction that is in the middle of
// moving data (its source had some) is never idle. A relay ended so, for
// want of progress or of room, ends both connections with a reset: the
// application and the server learn that it was cut, and never take what
// they got for the whole.
inline constexpr std::chrono::steady_clock::duration kHalfCloseLimit = std::chrono::minutes(2);
inline constexpr std::chrono::steady_clock::duration kReclaimableAfter = std::chrono::seconds(5);
struct HalfCloseTimes {
    std::chrono::steady_clock::duration limit = kHalfCloseLimit;
    std::chrono::steady_clock::duration reclaim_after = kReclaimableAfter;
};
asio::awaitable<base::Result<RelayCounts>> relay_both_ways(std::unique_ptr<ProxyStream> client,
                                                           asio::ip::tcp::socket upstream, HalfCloseTimes times = {});

// The same relay without a caller that waits: it runs by itself on a strand
// of `executor` (the flow's own when it is one) and calls `done` there with
// the outcome once both directions are over. An idle connection then holds
// only the relay's own small state.
using RelayDone = std::function<void(base::Result<RelayCounts>)>;
void start_relay(std::unique_ptr<ProxyStream> client, asio::ip::tcp::socket upstream,
                 const asio::any_io_executor& executor, RelayDone done, HalfCloseTimes times = {});

// The error of a write that accepted no byte.
inline constexpr const char* kWriteZeroMessage = "write zero byte into writer";
// The error of a relay whose remaining direction stalled after the other ended.
inline constexpr const char* kHalfCloseIdleMessage = "半关闭的连接长时间无数据往来，已关闭";
// The error of a half-closed relay ended to make room for new connections.
inline constexpr const char* kHalfCloseReclaimedMessage = "文件描述符紧张，半关闭的连接已提前关闭";

}  // namespace corvanta::proxy
