// What the connection hands a framed request to, and what it gets back: the
// whole reply, no reply, or a pass. The server knows no routes and no state;
// whoever builds the server (ApiServer) gives it the dispatch: the route
// table's, bound to the server's state. The connection asks it first, with
// the head alone, how much body the request's route takes.
#pragma once

#include <cstdint>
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

struct RequestDispatch {
    // The most body bytes the route of a request (its head framed, no body
    // yet) takes: 0 for a route that takes none (or for no route), whose
    // body is then never read.
    std::function<std::uint64_t(const HttpRequest&)> body_limit;
    // The whole reply to a request that announces a longer body: 413 in the
    // route's failure form. The body is not read.
    std::function<base::Awaitable<std::string>(const HttpRequest&)> body_too_large;
    // Answers one request, within its route's deadline (then in the route's
    // failure form). It builds its whole reply while it holds whatever locks
    // it needs and returns it; the connection writes it after they have been
    // let go, so a client that does not read cannot hold up the
    // configuration. It takes the request whole: work that outlives the
    // deadline keeps what it reads.
    std::function<RouteTask(HttpRequest)> answer;
};

}  // namespace corvanta::control
