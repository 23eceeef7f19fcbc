// What a route handler is: a coroutine over the server's state and one
// framed request that returns the whole reply (or passes).
//
// A route header includes this file alone. The route's .cpp includes what it
// uses, from headers that stay cheap (no engine, health internals or
// nlohmann-json):
//   control/state/api_state.hpp      ApiState (its members' types named only)
//   control/server/http_framing.hpp  HttpRequest
//   control/server/http_replies.hpp  ApiReply, success_body
//   control/server/query_param.hpp   query string values
//   base/json_reader.hpp             request bodies
//   base/json_text.hpp               reply bodies
//   base/blocking_pool.hpp           run_blocking
// plus the headers of the ApiState members it touches
// (control/state/config_store.hpp for `config`, health/... for `hub` and
// `failover`, base/async_rwlock.hpp for `version_text`).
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
