// The privileged routes (launch, system proxy, autostart, upgrade, exit,
// restart) act with the service's rights. A request whose client end is
// held by a relay of ours (the engine's direct outbound runs in our own
// process, the agent relays its clients) carries a local user's wish with
// the relay's rights and address, so those routes refuse it; each answers
// in its own failure form with kRelayedRequestRefusal as the reason.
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

// Whether the process holding a request's client end is a relay of ours:
// this process (`own_pid`), or a corvanta-agent (its image's file name,
// any case, with or without ".exe", also when the file was replaced).
bool is_relay_of_ours(const proto::ProcessInfo& holder, std::uint32_t own_pid);

// kRelayedRequestRefusal when the request's client end is held by a relay
// of ours; nothing when it may go on (someone else, or nobody found: the
// route's own checks decide then). Asks the process lookup, off the
// connection's thread.
asio::awaitable<std::optional<std::string>> relayed_request_refusal(ApiState& state, const HttpRequest& request);

}  // namespace corvanta::control
