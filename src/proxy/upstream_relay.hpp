// The path of a flow through an upstream proxy server, whatever its
// protocol: resolve the server and connect to it through the physical card,
// let the protocol's handshake ask it for the target, then relay both ways.
// The SOCKS5 and HTTP CONNECT outbounds differ only in the handshake and in
// the wording of their log records and errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <fmt/core.h>

#include "base/result.hpp"
#include "proto/config.hpp"
#include "proto/model.hpp"
#include "proxy/direct_resolver.hpp"
#include "proxy/proxy_stream.hpp"

namespace spdlog {
class logger;
}

namespace corvanta::proxy {

// How one protocol words its records and errors. The format strings are
// checked against these argument types where they are written.
struct UpstreamTexts {
    // Context of a failed resolution: the configured server name and port.
    fmt::format_string<const std::string&, std::uint16_t> resolve_failed;
    // Debug record before connecting: the server's address and the target.
    fmt::format_string<const std::string&, const std::string&> connecting;
    // Context of a failed connect: the server's address.
    fmt::format_string<const std::string&> connect_failed;
    // Context of a failed handshake: the server's address and the target.
    fmt::format_string<const std::string&, const std::string&> handshake_failed;
    // Trace record after the relay: bytes uploaded and downloaded.
    fmt::format_string<std::uint64_t, std::uint64_t> relayed;
};

// Asks the proxy server on the connected socket for the target; on success
// the next byte read from the socket is the target's first. A failure that
// is about this target only (the proxy answered that it cannot reach it,
// or the target cannot be asked for) sets `target_refused`: the proxy
// itself works.
using UpstreamHandshake =
    std::function<asio::awaitable<base::Result<void>>(asio::ip::tcp::socket&, bool& target_refused)>;

// How long the connect to a proxy server and its handshake may take together.
inline constexpr std::chrono::milliseconds kNegotiationLimit{10'000};
inline constexpr const char* kNegotiationTimeoutMessage = "连接上游代理并完成握手超时";
inline constexpr const char* kClientLeftMessage = "客户端在上游代理握手完成前已断开";
// The warning of a proxy outbound that could not open a tunnel: its tag and
// the error on one line.
inline constexpr const char* kProxyUnavailableText = "代理出站 [{}] 未能建立连接: {}";

// Resolves `server` and connects to it through `path` (card and resolver), runs
// `handshake`, then relays `stream` both ways until both directions are done.
// Failures of the first three steps carry the matching context of `texts`;
// a relay failure is returned as it is. A proxy that cannot be resolved,
// refuses, never answers in time or fails its handshake is also told at
// warn (kProxyUnavailableText, rate-limited: a dead proxy fails every flow
// sent to it), naming the outbound `tag`; a client that leaves first, or a
// target the proxy cannot reach (the handshake's `target_refused`), is not
// the proxy's failure and is told only at debug. A connection to a server on
// this computer carries nothing before the path's guard admitted it
// (proxy/local_proxy_guard.hpp; a refusal is the guard's to tell). A server on this computer is never
// asked for a target that names this computer (proxy/own_host.hpp): the
// flow is refused with a warning before anything connects. Records go to `log`. Takes the
// stream and destroys it before completing, on every path. Every argument
// passed by reference must stay alive until the operation completes.
//
// A proxy that accepts and never answers must not hold the flow (a socket,
// a task, the client's stream) for as long as it stays silent: the connect
// and the handshake together end after `limit`
// (kNegotiationTimeoutMessage), and as soon as the client's stream ends or
// fails before the handshake is done (kClientLeftMessage), for a client
// that gives up closes. Bytes the client sends meanwhile (the first read's
// worth) are kept and sent on once the tunnel stands.
asio::awaitable<base::Result<void>> relay_through_upstream(
    std::unique_ptr<ProxyStream> stream, const DirectPath& path, const proto::ProxyServer& server,
    std::string_view tag, const proto::TargetAddr& target,
    const UpstreamHandshake& handshake, const UpstreamTexts& texts, spdlog::logger& log,
    std::chrono::milliseconds limit = kNegotiationLimit);

// The same, with the caller's wait ending once the tunnel stands
// (Outbound::start): the relay then runs by itself and `finished` receives
// the outcome, a failure to open the tunnel included, exactly once. `texts`
// and `log` must outlive the relay.
asio::awaitable<void> start_through_upstream(std::unique_ptr<ProxyStream> stream, const DirectPath& path,
                                             const proto::ProxyServer& server, std::string_view tag,
                                             const proto::TargetAddr& target, const UpstreamHandshake& handshake,
                                             const UpstreamTexts& texts, spdlog::logger& log,
                                             std::function<void(base::Result<void>)> finished,
                                             std::chrono::milliseconds limit = kNegotiationLimit);

}  // namespace corvanta::proxy
