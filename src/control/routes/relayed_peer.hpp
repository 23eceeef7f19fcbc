// Relays. A request whose client end is held by a relay (the engine's
// direct outbound runs in our own process, the agent relays its clients, a
// local proxy relays whoever connects to it) carries someone else's wish
// with the relay's rights and address. The routes that act with the
// service's rights or change the configuration refuse it, before their
// handler (routes/route_access.hpp), each in its own failure form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "proto/model.hpp"

namespace corvanta::control {

struct ApiState;
struct HttpRequest;

inline constexpr const char* kRelayedRequestRefusal = "请求经由 Corvanta 自身或 corvanta-agent 转发，已拒绝";

// The reason for a request relayed by the proxy of outbound `tag`.
std::string local_proxy_refusal(const std::string& tag);

// The refusal when the request's client end is held by a relay: ours
// (kRelayedRequestRefusal, the agent by its image: sniffer::is_agent_image),
// or a process that listens at the address and port of a local proxy
// outbound (proxy::local_proxies; local_proxy_refusal); nothing
// when it may go on (someone else, or nobody found: the route's other
// checks decide then). Asks the process lookup, off the connection's
// thread, to look for the holder among these relays only
// (ProcessSniffer::relay_holding), not among every process of the computer.
asio::awaitable<std::optional<std::string>> relayed_request_refusal(ApiState& state, const HttpRequest& request);

}  // namespace corvanta::control
