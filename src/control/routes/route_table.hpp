// Which handler answers a request: one fixed table of method, path and match
// kind, tried from top to bottom. A handler may pass (its body condition did
// not hold), and the rows below are tried; no passing row means the 404.
// Rows whose handlers are not part of this build answer as unmatched. Each
// row also says what its route may do; a request its class refuses (who
// sent it, through what) is answered with 403 in the route's failure form
// before the handler runs. And each row bounds its route: the longest body
// it reads, how long its handler may take, and whether its work needs a
// place in the long-job lane. The first row of a request's method and path
// decides these.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "control/routes/route_access.hpp"
#include "control/routes/route_handler.hpp"
#include "control/server/connection_limits.hpp"
#include "control/server/connection_slots.hpp"

namespace corvanta::control {

enum class PathMatch { exact, prefix };

struct RouteBounds {
    // The longest body the route reads; 0 when it takes none, and then none
    // is read whatever is announced.
    std::uint32_t max_body = 0;
    // Its deadline: one of the classes of ConnectionLimits::deadlines.
    RouteDeadlines::Duration RouteDeadlines::*deadline = &RouteDeadlines::ordinary;
    // Its work runs on the long-job lane: it needs a place there, of its
    // client account's share, from its start until that work has ended.
    bool long_job = false;
};

struct Route {
    std::string_view method;
    std::string_view path;
    PathMatch match;
    RouteHandler handler;  // null: not in this build, the row never matches
    // What the route may do, and so who is refused before the handler runs.
    RouteAccess access = RouteAccess::read;
    // The route's failure form: the body of a refusal of who asked, of a
    // body too large, of a busy lane and of a deadline passed. Every route
    // that refuses someone has its own; null is {"message","success":false}.
    RefusalBody refusal = nullptr;
    RouteBounds bounds{};

    bool accepts(std::string_view m, std::string_view p) const;
};

std::span<const Route> route_table();

// The longest body the route of a request (method and path) reads; 0 when
// no route takes the request.
std::uint64_t route_body_limit(const HttpRequest& request);

// The reply to a request announcing a longer body than its route reads: 413
// in the route's failure form.
base::Awaitable<std::string> body_too_large_reply(ApiState& state, const HttpRequest& request);

inline constexpr const char* kLongJobsBusy = "同一账户同时进行的耗时任务已达上限，请稍后再试";

// Runs the first row that takes the request, unless its class refuses it;
// the 404 reply when none takes it. A route of the long-job lane whose
// client account holds its share of the lane is answered 503 at once. When
// the route's deadline passes before the handler began its change (the
// request's change gate, change_gate.hpp), the answer is 503 in the route's
// failure form, and the work is let go: it ends in its own time (everything
// it waits for has a bound of its own), changes nothing, and its result is
// dropped; a change that began is answered when it is done. The
// connection's `slot` is held until that work has ended, so that an account
// counts its abandoned work in its share of the slots. OPTIONS never reaches
// the table (the connection answers the preflight).
RouteTask dispatch_route(std::shared_ptr<ApiState> state, HttpRequest request,
                         std::shared_ptr<ConnectionSlots::Ticket> slot = nullptr);

}  // namespace corvanta::control
