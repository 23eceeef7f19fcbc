// Which handler answers a request: one fixed table of method, path and match
// kind, tried from top to bottom. A handler may pass (its body condition did
// not hold), and the rows below are tried; no passing row means the 404.
// Rows whose handlers are not part of this build answer as unmatched.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/result.hpp"
#include "control/state/api_state.hpp"
#include "control/server/http_framing.hpp"

namespace corvanta::control {

// What a handler decided.
struct RouteOutcome {
    enum class Kind {
        reply,     // write `bytes`, then close
        no_reply,  // close without writing
        pass,      // the row does not take the request; try the next one
    };
    Kind kind = Kind::reply;
    std::string bytes;

    static RouteOutcome reply(std::string bytes) { return {Kind::reply, std::move(bytes)}; }
    static RouteOutcome no_reply() { return {Kind::no_reply, {}}; }
    static RouteOutcome pass() { return {Kind::pass, {}}; }
};

// Handlers build their whole reply while they hold the state's locks and
// return it; the connection writes it after they have let go, so a client
// that does not read cannot hold up the configuration.
using RouteHandler = asio::awaitable<base::Result<RouteOutcome>> (*)(ApiState&, const HttpRequest&);

enum class PathMatch { exact, prefix };

struct Route {
    std::string_view method;
    std::string_view other_method;  // a second method sharing the row, or empty
    std::string_view path;
    PathMatch match;
    RouteHandler handler;  // null: not in this build, the row never matches

    bool accepts(std::string_view m, std::string_view p) const;
};

std::span<const Route> route_table();

// Runs the first row that takes the request; the 404 reply when none does.
// OPTIONS never reaches the table (the connection answers the preflight).
asio::awaitable<base::Result<RouteOutcome>> dispatch_route(ApiState& state, const HttpRequest& request);

}  // namespace corvanta::control
