// The proxy node routes: save, select and delete a node (the configured
// outbound and the failover node together), probe all nodes or one
// endpoint, list the failover nodes and the hub's cluster nodes.
#pragma once

#include "control/routes/route_handler.hpp"

namespace corvanta::control {

RouteTask handle_proxy_save(ApiState& state, const HttpRequest& request);
// Select and delete answer a body that does not read as save does:
// {"message":"请求格式错误","success":false}.
RouteTask handle_proxy_select(ApiState& state, const HttpRequest& request);
RouteTask handle_proxy_delete(ApiState& state, const HttpRequest& request);
RouteTask handle_proxy_test_all(ApiState& state, const HttpRequest& request);
// The pass's form with no nodes and no event:
// {"failover_event":null,"message":<reason>,"nodes":[],"success":false}
base::Awaitable<std::string> proxy_test_all_refusal(ApiState& state, std::string reason);
RouteTask handle_proxy_list(ApiState& state, const HttpRequest& request);
RouteTask handle_proxy_test(ApiState& state, const HttpRequest& request);
// A probe's failure form: {"success":false,"latency_ms":0.0,"message":<reason>}
base::Awaitable<std::string> proxy_test_failure(ApiState& state, std::string reason);
RouteTask handle_cluster_nodes(ApiState& state, const HttpRequest& request);

}  // namespace corvanta::control
