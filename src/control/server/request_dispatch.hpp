// What the connection hands a framed request to, and what it gets back: the
// whole reply, no reply, or a pass. The server knows no routes and no state;
// whoever builds the server (ApiServer) gives it the dispatch: the route
// table's, bound to the server's state.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/awaitable_fwd.hpp"
#include "base/result.hpp"

namespace corvanta::control {

struct HttpRequest;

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

// The coroutine a handler returns.
using RouteTask = base::Awaitable<base::Result<RouteOutcome>>;

// Answers one request. It builds its whole reply while it holds whatever
// locks it needs and returns it; the connection writes it after they have
// been let go, so a client that does not read cannot hold up the
// configuration.
using RequestDispatch = std::function<RouteTask(const HttpRequest&)>;

}  // namespace corvanta::control
