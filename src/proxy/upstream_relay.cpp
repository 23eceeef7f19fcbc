#include "proxy/upstream_relay.hpp"

#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/asio_await.hpp"

#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "base/log_text.hpp"
#include "proxy/local_proxy_guard.hpp"
#include "proxy/own_host.hpp"
#include "proxy/physical_connect.hpp"
#include "proxy/relay.hpp"

namespace corvanta::proxy {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// What the client may send before the tunnel stands that is read (and kept)
// while watching for it to leave: one read of the relay's size.
constexpr std::size_t kEarlyBytes = 8192;

// A text of UpstreamTexts, already checked against its argument types, in
// the form that formatting takes at run time.
template <typename... Args>
auto checked(const fmt::basic_format_string<char, Args...>& text) {
    return fmt::runtime(fmt::string_view(text));
}

// `refused` is set when the proxy's guard refused the connection (it has
// told why) or the handshake failed for this target only.
asio::awaitable<base::Result<tcp::socket>> connect_and_negotiate(const DirectPath& path, std::string_view tag,
                                                                 const base::SocketAddr& addr,
                                                                 const std::string& proxy_text,
                                                                 const proto::TargetAddr& target,
                                                                 const UpstreamHandshake& handshake,
                                                                 const UpstreamTexts& texts, bool& refused) {
    auto sock = co_await connect_via_physical_nic(path.card, addr);
    if (!sock) {
        co_return std::move(sock).error().context(fmt::format(checked(texts.connect_failed), proxy_text));
    }
    // Whoever listens at a proxy's address on this computer gets what is
    // sent there: nothing is, until the guard has seen who accepted.
    if (is_this_computer(addr.ip)) {
        if (const auto guard = path.local_proxy_guard.load()) {
            auto admitted = co_await guard->admit(tag, addr);
            refused = !admitted;
            if (!admitted) co_return std::move(admitted).error();
        }
    }
    auto negotiated = co_await handshake(*sock, refused);
    if (!negotiated) {
        co_return std::move(negotiated).error().context(
            fmt::format(checked(texts.handshake_failed), proxy_text, base::loggable(target.to_string())));
    }
    co_return std::move(*sock);
}

// Completes only when the client's stream ends or fails; bytes that come
// first are kept in `early` and the watch then waits to be cancelled.
// `early` is only ever given bytes really read: the watch is cancelled when
// the tunnel stands first, and a read cancelled by an exception (a stream
// waiting for its owner, say) must not leave an unfilled buffer there to be
// sent on as the client's.
asio::awaitable<base::Error> client_left(ProxyStream& stream, std::vector<std::byte>& early) {
    std::vector<std::byte> first(kEarlyBytes);
    auto n = co_await stream.read(first);
    if (n && *n > 0) {
        first.resize(*n);
        early = std::move(first);
        asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await forever.async_wait(base::use_tuple);
        co_return base::Error(kClientLeftMessage);  // only reached once cancelled; the result is dropped
    }
    if (!n) co_return std::move(n).error().context(kClientLeftMessage);
    co_return base::Error(kClientLeftMessage);
}

// A proxy that is down fails every flow sent to it, and a flow that fails
// says so only at debug: without this line a dead proxy looks like a
// network that drops everything. Limited like every line that local
// programs can cause at will (LogLimit), so that a dead proxy cannot flood
// the log.
base::Error told_unavailable(spdlog::logger& log, std::string_view tag, base::Error error) {
    static base::log::LogLimit lines;
    lines.warn(log, kProxyUnavailableText, base::loggable(tag), base::loggable(error.one_line()));
    return error;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await timer.async_wait(base::use_tuple);
}

// Everything before the relay: the server resolved and connected, the
// handshake done, and the client's early bytes sent on. A coroutine of its
// own, so that nothing of it (the racers, the early bytes' buffer) stays
// with the flow while it relays.
asio::awaitable<base::Result<tcp::socket>> open_tunnel(ProxyStream& stream, const DirectPath& path,
                                                       const proto::ProxyServer& server, std::string_view tag,
                                                       const proto::TargetAddr& target,
                                                       const UpstreamHandshake& handshake,
                                                       const UpstreamTexts& texts, spdlog::logger& log,
                                                       std::chrono::milliseconds limit) {
    auto proxy_addr = co_await resolve_via_physical_nic(path, server.server, server.port);
    if (!proxy_addr) {
        co_return told_unavailable(log, tag,
                                   std::move(proxy_addr).error().context(fmt::format(
                                       checked(texts.resolve_failed), server.server, server.port)));
    }
    const std::string proxy_text = proxy_addr->to_string();
    // A proxy on this computer connects from here, often with more rights
    // than the application whose flow it carries: a target on this computer
    // would reach what trusts such connections (the control API first of
    // all) as if we had made it. So it is refused, as the direct outbound
    // refuses it; a domain target is judged by its name only, for the proxy
    // resolves it and what our resolver would say proves nothing.
    if (is_this_computer(proxy_addr->ip) && names_this_computer(target)) {
        const std::string target_text = target.to_string();
        static base::log::LogLimit refusals;
        refusals.warn(log, "拦截到经由本机代理 [{}] 指向本机的请求: {}，已拒绝", proxy_text, base::loggable(target_text));
        co_return base::Error(fmt::format("拒绝经由本机代理连接本机地址: {}", base::loggable(target_text)));
    }
    log.debug(checked(texts.connecting), proxy_text, base::loggable(target.to_string()));

    // The three racers share the client's stream and the early bytes, so
    // they run on one strand. (The timer comes first: co_spawn needs a
    // result that can be default-constructed.)
    std::vector<std::byte> early;
    bool target_refused = false;
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto raced = co_await asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<std::variant<std::monostate, base::Result<tcp::socket>, base::Error>> {
            co_return co_await (sleep_for(limit) ||
                                connect_and_negotiate(path, tag, *proxy_addr, proxy_text, target, handshake,
                                                      texts, target_refused) ||
                                client_left(stream, early));
        },
        asio::use_awaitable);
    if (raced.index() == 2) co_return std::get<2>(std::move(raced));
    if (raced.index() == 0) {
        co_return told_unavailable(log, tag,
                                   base::Error(kNegotiationTimeoutMessage)
                                       .context(fmt::format(checked(texts.handshake_failed), proxy_text,
                                                            base::loggable(target.to_string()))));
    }
    auto sock = std::get<1>(std::move(raced));
    if (!sock) {
        // Any program may dial a host the proxy cannot reach: that says
        // nothing of the proxy (the flow's failure is logged at debug); nor
        // does a refusal of the guard, which has told it.
        if (target_refused) co_return std::move(sock).error();
        co_return told_unavailable(log, tag, std::move(sock).error());
    }

    if (!early.empty()) {
        auto [ec, n] = co_await asio::async_write(*sock, asio::buffer(early), base::use_tuple);
        if (ec) co_return base::io_error(ec);
    }
    co_return std::move(*sock);
}

}  // namespace

asio::awaitable<base::Result<void>> relay_through_upstream(std::unique_ptr<ProxyStream> stream,
                                                           const DirectPath& path,
                                                           const proto::ProxyServer& server, std::string_view tag,
                                                           const proto::TargetAddr& target,
                                                           const UpstreamHandshake& handshake,
                                                           const UpstreamTexts& texts, spdlog::logger& log,
                                                           std::chrono::milliseconds limit) {
    auto sock = co_await open_tunnel(*stream, path, server, tag, target, handshake, texts, log, limit);
    if (!sock) co_return std::move(sock).error();
    auto counts = co_await relay_both_ways(std::move(stream), std::move(*sock));
    if (!counts) co_return std::move(counts).error();
    log.trace(checked(texts.relayed), counts->upload, counts->download);
    co_return base::ok();
}

asio::awaitable<void> start_through_upstream(std::unique_ptr<ProxyStream> stream, const DirectPath& path,
                                             const proto::ProxyServer& server, std::string_view tag,
                                             const proto::TargetAddr& target, const UpstreamHandshake& handshake,
                                             const UpstreamTexts& texts, spdlog::logger& log,
                                             std::function<void(base::Result<void>)> finished,
                                             std::chrono::milliseconds limit) {
    auto sock = co_await open_tunnel(*stream, path, server, tag, target, handshake, texts, log, limit);
    if (!sock) {
        stream.reset();
        finished(std::move(sock).error());
        co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    start_relay(std::move(stream), std::move(*sock), ex,
                [&texts, &log, finished = std::move(finished)](base::Result<RelayCounts> counts) {
                    if (!counts) return finished(std::move(counts).error());
                    log.trace(checked(texts.relayed), counts->upload, counts->download);
                    finished(base::ok());
                });
}

}  // namespace corvanta::proxy
