// What a route handler is: a coroutine over the server's state and one
// framed request that returns the whole reply (or passes). A route header
// includes this file alone; its .cpp includes the headers of what it uses.
#pragma once

#include <string>
#include <utility>

#include "base/awaitable_fwd.hpp"
#include "base/result.hpp"

namespace corvanta::control {

struct ApiState;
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

// Handlers build their whole reply while they hold the state's locks and
// return it; the connection writes it after they have let go, so a client
// that does not read cannot hold up the configuration.
using RouteHandler = RouteTask (*)(ApiState&, const HttpRequest&);

}  // namespace corvanta::control
