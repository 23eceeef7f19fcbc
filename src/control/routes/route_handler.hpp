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

#include "base/awaitable_fwd.hpp"
#include "control/server/request_dispatch.hpp"

namespace corvanta::control {

struct ApiState;

// A handler answers the requests of its route over the server's state. It
// builds its whole reply while it holds the state's locks and returns it;
// the connection writes it after they have been let go.
using RouteHandler = RouteTask (*)(ApiState&, const HttpRequest&);

// The body a route answers a refused request with (its own failure form,
// the way its clients read a failure), given the reason. The route table
// sends it with the status 403, before the handler would have run.
using RefusalBody = base::Awaitable<std::string> (*)(ApiState&, std::string reason);

}  // namespace corvanta::control
