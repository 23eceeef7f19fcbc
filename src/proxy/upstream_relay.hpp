// The path of a flow through an upstream proxy server, whatever its
// protocol: resolve the server and connect to it through the physical card,
// let the protocol's handshake ask it for the target, then relay both ways.
// The SOCKS5 and HTTP CONNECT outbounds differ only in the handshake and in
// the wording of their log records and errors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <fmt/core.h>

#include "base/result.hpp"
#include "proto/config.hpp"
#include "proto/model.hpp"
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
// the next byte read from the socket is the target's first.
using UpstreamHandshake = std::function<asio::awaitable<base::Result<void>>(asio::ip::tcp::socket&)>;

// Resolves `server` and connects to it through the physical card, runs
// `handshake`, then relays `stream` both ways until both directions are done.
// Failures of the first three steps carry the matching context of `texts`;
// a relay failure is returned as it is. Records go to `log`. Takes the
// stream and destroys it before completing, on every path. Every argument
// passed by reference must stay alive until the operation completes.
asio::awaitable<base::Result<void>> relay_through_upstream(std::unique_ptr<ProxyStream> stream,
                                                           const proto::ProxyServer& server,
                                                           const proto::TargetAddr& target,
                                                           const UpstreamHandshake& handshake,
                                                           const UpstreamTexts& texts, spdlog::logger& log);

}  // namespace corvanta::proxy
