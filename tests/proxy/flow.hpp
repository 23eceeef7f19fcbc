// One flow through an outbound, driven from the application's side, and the
// address of a proxy server on loopback.
#pragma once

#include <optional>
#include <string>

#include "proto/config.hpp"
#include "proxy/outbound.hpp"
#include "support/loopback.hpp"

namespace corvanta::testing {

// A proxy server on 127.0.0.1:port, with credentials when given.
inline proto::ProxyServer proxy_at(std::uint16_t port, std::optional<std::string> user = {},
                                   std::optional<std::string> pass = {}) {
    return proto::ProxyServer{"127.0.0.1", port, std::move(user), std::move(pass)};
}

// What a client sends when the test is about the handshake: a client that
// half-closes before the tunnel stands is taken for one that gave up.
inline const Bytes kOneByte{'x'};

struct FlowResult {
    base::Result<void> result;
    Exchange seen;  // what the application read back
};

// Hands one side of a loopback pair to `outbound` as the client stream and
// plays the application on the other: sends `payload`, half-closes, reads to
// end of stream.
FlowResult run_flow(const proxy::Outbound& outbound, const proto::TargetAddr& target, const Bytes& payload);
// The same with echo_exchange: for an echoing target behind a proxy that
// ends the whole connection at the first half-close.
FlowResult run_echo_flow(const proxy::Outbound& outbound, const proto::TargetAddr& target, const Bytes& payload);

}  // namespace corvanta::testing
