// Which handler answers a request: one fixed table of method, path and match
// kind, tried from top to bottom. A handler may pass (its body condition did
// not hold), and the rows below are tried; no passing row means the 404.
// Rows whose handlers are not part of this build answer as unmatched. Each
// row also says what its route may do; a request its class refuses (who
// sent it, through what) is answered with 403 in the route's failure form
// before the handler runs.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "control/routes/route_access.hpp"
#include "control/routes/route_handler.hpp"

namespace corvanta::control {

enum class PathMatch { exact, prefix };

struct Route {
    std::string_view method;
    std::string_view path;
    PathMatch match;
    RouteHandler handler;  // null: not in this build, the row never matches
    // What the route may do, and so who is refused before the handler runs.
    RouteAccess access = RouteAccess::read;
    // The route's failure form for such a refusal; every route but a
    // reading one has one.
    RefusalBody refusal = nullptr;

    bool accepts(std::string_view m, std::string_view p) const;
};

std::span<const Route> route_table();

// Runs the first row that takes the request, unless its class refuses it;
// the 404 reply when none takes it.
// OPTIONS never reaches the table (the connection answers the preflight).
RouteTask dispatch_route(ApiState& state, const HttpRequest& request);

}  // namespace corvanta::control
