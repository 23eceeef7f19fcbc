// Who may use a route. Every request first passes the server's own check of
// where it comes from (a page of another site is refused for every route:
// control/server/request_origin_check.hpp). Then the class of its route
// (route_table.cpp) says who else is refused, once, before the handler
// runs; the route answers the refusal in its own failure form, with 403.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/ip_addr.hpp"
#include "control/server/request_client.hpp"
#include "platform/accounts.hpp"

namespace corvanta::control {

struct ApiState;
struct HttpRequest;

enum class RouteAccess {
    // Reads, or probes what the caller names; changes nothing others rely
    // on. Anyone.
    read,
    // An agent registers or reports to the hub. Anyone: agents run on other
    // computers under accounts of their own. The hub keeps each client
    // account's agents apart (its ids, its share of the places).
    agent_report,
    // Acts with the rights of whoever asked (the launch), so it must know
    // who that is: not through a relay.
    as_requester,
    // Changes the configuration every user's traffic follows: only the
    // account the service runs as or the one that owns config.yaml, and not
    // through a relay.
    change_config,
    // Acts on the system with the service's rights (system proxy,
    // autostart, DNS flush, upgrade, restart, exit): as change_config.
    service_rights,
};

inline constexpr const char* kNotOwnerRefusal =
    "只有运行 Corvanta 服务的账户或 config.yaml 的所有者可以更改分流配置与系统设置，已拒绝";
inline constexpr const char* kUnknownRequesterRefusal = "无法确定发起请求的账户，已拒绝";

// Whether `requester` may change the routing: it must be known and be the
// service's account or the configuration file's owner (none when the file
// does not exist). Nothing when it may; the reason otherwise.
std::optional<std::string> owner_refusal(const std::optional<platform::Account>& requester,
                                         const std::optional<platform::Account>& service,
                                         const std::optional<platform::Account>& config_owner);

// Who holds the client's end (`client_end`, connected to our `server_end`)
// of a connection just accepted: one question to the process lookup about
// that socket (Linux: the kernel's socket diagnostics), its account, and
// whether that is the service's account or config.yaml's owner. Asked on
// the accepting thread, before the connection is given a slot: the slots
// are shared out by account.
RequestClient identify_client(ApiState& state, const base::SocketAddr& client_end, const base::SocketAddr& server_end);

// The reason `access` refuses this request, asking the accounts and the
// process lookup off the connection's thread; nothing when it may go on.
// The requester is the one found when the connection was accepted.
asio::awaitable<std::optional<std::string>> access_refusal(ApiState& state, const HttpRequest& request,
                                                           RouteAccess access);

}  // namespace corvanta::control
