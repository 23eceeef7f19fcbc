// A "host:port" text (the listen address, the hub address) turned into
// socket addresses: a numeric address with its port as it is ("[::1]:1081"
// with brackets), otherwise the text after the last colon is the port and
// the text before it a host name for the system resolver.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/result.hpp"

namespace corvanta::apps::agent {

// Every address the text names, in the resolver's order. Errors: "invalid
// socket address" (no colon), "invalid port value", the resolver's message,
// or "could not resolve to any address".
asio::awaitable<base::Result<std::vector<asio::ip::tcp::endpoint>>> resolve_address_text(std::string_view text);

// The port the agent announces to a hub for its listen address: the text
// after the last colon (the whole text without one) as a decimal port with an
// optional "+", else 1080.
std::uint16_t announced_port(std::string_view listen_addr);

}  // namespace corvanta::apps::agent
