/*
 * Opens a timed TCP connection to a proxy endpoint and, depending on the probe, exchanges a first
 * message with it to see what answers. probe_node and probe_proxy both go through on_own_strand,
 * which runs the matching body; each body connects, turns a failed connection into a result, and
 * otherwise measures from before the connect. They differ in what counts as success: an open port
 * for the first, a fitting proxy reply for the second. tcp_handshake_time uses the same connect
 * step but sends nothing and returns the bare duration.
 */
#include "health/node_probe.hpp"

#include <array>
#include <cmath>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/error.hpp"
#include "base/unicode.hpp"
#include "health/proxy_reply.hpp"
#include "health/timed_connect.hpp"
#include "proxy/host_check.hpp"
#include "proxy/socks5_greeting.hpp"

namespace corvanta::health {
namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Strand = ProbeStrand;

ProbeResult success(Clock::time_point start, Clock::time_point end, const char* message) {
    return ProbeResult{true, probe_latency_ms(end - start), message};
}

ProbeResult failure(std::string message) { return ProbeResult{false, 0.0, std::move(message)}; }

// The failure of a connection that did not open, else nothing.
std::optional<ProbeResult> connect_failure(const TimedConnect& connect) {
    // The order matters: connect.error is dereferenced only when there was no timeout and no
    // socket came back.
    if (connect.timed_out) return failure(probe_message::kTimeout);
    if (!connect.socket) return failure(probe_message::kRefusedPrefix + connect.error->message());
    return std::nullopt;
}

// Once the connection is open the probe is a success; what follows merely picks the message and
// the end of the measured time.
asio::awaitable<ProbeResult> probe_on_strand(Strand strand, std::string server, std::uint16_t port,
                                             std::string protocol, ProbeLimits limits, proxy::DirectPathHandle direct) {
    const auto start = Clock::now();
    const bool http = probe_treats_as_http(protocol);

    auto connect = co_await connect_within(strand, server, port, limits.connect, std::move(direct));
    if (auto failed = connect_failure(connect)) co_return std::move(*failed);
    tcp::socket socket = std::move(*connect.socket);

    // Nothing is sent to an HTTP node, and its latency ends at connected_at. The socket closes as
    // it goes out of scope.
    if (http) co_return success(start, connect.connected_at, probe_message::kHttpReady);

    // Only "no authentication" is offered, whatever the node's credentials: a
    // node that wants a password answers 05 02, which counts as a live proxy.
    std::error_code write_ec;  // a failed write shows in the read that follows
    co_await asio::async_write(socket, asio::buffer(proxy::kSocks5GreetingNoAuth),
                               asio::redirect_error(asio::use_awaitable, write_ec));

    using namespace asio::experimental::awaitable_operators;
    std::array<std::uint8_t, 2> reply{};
    std::error_code read_ec;
    std::error_code timer_ec;
    asio::steady_timer limit(strand, limits.socks_reply);
    // The operator || cancels the loser and waits for it to finish, so `reply` and the timer are
    // no longer in use afterwards. redirect_error keeps a failed read from throwing, so it also
    // ends the race: index 0 with read_ec set. A peer that closes after one byte lands there too,
    // as async_read wants both.
    auto first = co_await (asio::async_read(socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, read_ec)) ||
                           limit.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
    // Taken after the race, so waiting for the reply counts: a port that connects in 20 ms and
    // stays silent for the default 1500 ms reports about 1520 ms, which record_probe rates as
    // degraded.
    const auto end = Clock::now();
    std::error_code ignored;
    socket.close(ignored);

    if (first.index() != 0 || read_ec) co_return success(start, end, probe_message::kTcpOnly);
    // Any other two bytes, 05 FF for instance, still give a success, with kPortAnswers as its
    // message.
    if (reply[0] == 0x05 && (reply[1] == 0x00 || reply[1] == 0x02)) {
        co_return success(start, end, probe_message::kSocks5Ok);
    }
    co_return success(start, end, probe_message::kPortAnswers);
}

// Stricter than probe_on_strand: an open port is not enough, the verdict on its reply decides. An
// HTTP node is made to speak as well, so its latency covers the exchange and not just the connect.
asio::awaitable<ProbeResult> proxy_probe_on_strand(Strand strand, std::string server, std::uint16_t port,
                                                   std::string protocol, ProbeLimits limits,
                                                   proxy::DirectPathHandle direct) {
    const auto start = Clock::now();
    const bool http = probe_treats_as_http(protocol);

    // `server` is not moved, since the HTTP branch still needs it for the host check and the
    // request.
    auto connect = co_await connect_within(strand, server, port, limits.connect, std::move(direct));
    if (auto failed = connect_failure(connect)) co_return std::move(*failed);
    tcp::socket socket = std::move(*connect.socket);

    // A failed write shows in the read that follows.
    std::error_code write_ec;
    PeerReply reply;
    ReplyVerdict verdict;
    if (http) {
        // The server's text goes into the request line: one that would split
        // it is refused before anything is sent.
        if (auto host = proxy::check_proxy_target_host(server); !host) co_return failure(host.error().message());
        // A named string, since async_write refers to its bytes until the write has completed.
        const std::string request = probe_connect_request(server, port);
        co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, write_ec));
        reply = co_await read_reply(socket, ReplyShape::http_status_line, limits.socks_reply);
        verdict = judge_http_connect_reply(reply, limits.socks_reply);
    } else {
        co_await asio::async_write(socket, asio::buffer(proxy::kSocks5GreetingNoAuth),
                                   asio::redirect_error(asio::use_awaitable, write_ec));
        reply = co_await read_reply(socket, ReplyShape::socks5_method, limits.socks_reply);
        verdict = judge_socks5_reply(reply, limits.socks_reply);
    }
    const auto end = Clock::now();
    std::error_code ignored;
    socket.close(ignored);
    if (!verdict.proxy) co_return failure(std::move(verdict.message));
    co_return ProbeResult{true, probe_latency_ms(end - start), std::move(verdict.message)};
}

using ProbeBody = asio::awaitable<ProbeResult> (*)(Strand, std::string, std::uint16_t, std::string, ProbeLimits,
                                                   proxy::DirectPathHandle);

// Runs a probe on a strand of its own, which its connection and timers share.
asio::awaitable<ProbeResult> on_own_strand(ProbeBody body, std::string server, std::uint16_t port,
                                           std::string protocol, ProbeLimits limits, proxy::DirectPathHandle direct) {
    // The strand sits on the caller's executor and keeps the read and timer handlers of one probe
    // from running at the same time when several threads serve that executor. Arguments travel by
    // value, so the spawned coroutine's frame owns them.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(
        strand, body(strand, std::move(server), port, std::move(protocol), limits, std::move(direct)),
        asio::use_awaitable);
}

}  // namespace

bool probe_treats_as_http(std::string_view protocol) {
    return base::to_uppercase(protocol).find("HTTP") != std::string::npos;
}

double probe_latency_ms(std::chrono::steady_clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // Rounds in tenths: 12.34 ms becomes 123.4, then 123, then 12.3. A result of 0 is raised to
    // 0.1, which keeps a success apart from the 0 of a failure.
    const double ms = std::round(seconds * 10000.0) / 10.0;
    return ms <= 0.1 ? 0.1 : ms;
}

asio::awaitable<ProbeResult> probe_node(std::string server, std::uint16_t port, std::string protocol,
                                        ProbeLimits limits, proxy::DirectPathHandle direct) {
    co_return co_await on_own_strand(&probe_on_strand, std::move(server), port, std::move(protocol), limits,
                                     std::move(direct));
}

asio::awaitable<ProbeResult> probe_proxy(std::string server, std::uint16_t port, std::string protocol,
                                         ProbeLimits limits, proxy::DirectPathHandle direct) {
    co_return co_await on_own_strand(&proxy_probe_on_strand, std::move(server), port, std::move(protocol), limits,
                                     std::move(direct));
}

asio::awaitable<std::optional<std::chrono::steady_clock::duration>> tcp_handshake_time(
    std::string server, std::uint16_t port, std::chrono::steady_clock::duration limit) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // Captures nothing and takes its arguments by value, so the coroutine's frame owns what it
    // uses. Timeout and refusal both end as nullopt, without a cause.
    auto connect_and_close = [](Strand strand, std::string server, std::uint16_t port,
                                std::chrono::steady_clock::duration limit)
        -> asio::awaitable<std::optional<std::chrono::steady_clock::duration>> {
        const auto start = Clock::now();
        auto connect = co_await connect_within(strand, std::move(server), port, limit);
        if (!connect.socket) co_return std::nullopt;
        std::error_code ignored;
        connect.socket->close(ignored);
        // connected_at was noted before the close, so closing is not counted.
        co_return connect.connected_at - start;
    };
    co_return co_await asio::co_spawn(strand, connect_and_close(strand, std::move(server), port, limit),
                                      asio::use_awaitable);
}

}  // namespace corvanta::health
