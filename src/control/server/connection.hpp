// One accepted control-API connection: read one request, answer it, close.
#pragma once

#include <atomic>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "control/api_server.hpp"
#include "control/state/api_state.hpp"

namespace corvanta::control {

// Reads and frames one request, refuses it when it comes from a foreign site,
// answers OPTIONS with the preflight, otherwise runs the route table, and
// writes the reply. Success also when nothing was written (nothing usable
// arrived, or the handler closes silently).
asio::awaitable<base::VoidResult> handle_request(ApiState& state, asio::ip::tcp::socket& stream,
                                                 const ConnectionLimits& limits);

// The connection's task: runs handle_request, logs its failure at debug
// level and closes the stream.
asio::awaitable<void> handle_connection(std::shared_ptr<ApiState> state, asio::ip::tcp::socket stream,
                                        ConnectionLimits limits);

}  // namespace corvanta::control
