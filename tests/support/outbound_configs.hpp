// Outbound records of proxy nodes without credentials, as tests list them in
// a configuration. Without a server, the node is on 127.0.0.1 (a peer the
// test runs itself, or a port nobody serves).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/config.hpp"

namespace corvanta::testing {

inline proto::OutboundConfig proxy_outbound(std::string tag, proto::OutboundProtocol::Kind kind, std::string server,
                                            std::uint16_t port) {
    proto::ProxyServer node{std::move(server), port, std::nullopt, std::nullopt};
    return {std::move(tag), kind == proto::OutboundProtocol::Kind::Socks5 ? proto::OutboundProtocol::socks5(node)
                                                                          : proto::OutboundProtocol::http(node)};
}

inline proto::OutboundConfig socks(std::string tag, std::string server, std::uint16_t port) {
    return proxy_outbound(std::move(tag), proto::OutboundProtocol::Kind::Socks5, std::move(server), port);
}

inline proto::OutboundConfig http(std::string tag, std::string server, std::uint16_t port) {
    return proxy_outbound(std::move(tag), proto::OutboundProtocol::Kind::Http, std::move(server), port);
}

inline proto::OutboundConfig socks(std::string tag, std::uint16_t port) {
    return socks(std::move(tag), "127.0.0.1", port);
}

inline proto::OutboundConfig http(std::string tag, std::uint16_t port) { return http(std::move(tag), "127.0.0.1", port); }

}  // namespace corvanta::testing
