// One accepted control-API connection: read one request, answer it, close.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "control/server/connection_limits.hpp"
#include "control/server/connection_slots.hpp"
#include "control/server/request_client.hpp"
#include "control/server/request_dispatch.hpp"

namespace corvanta::control {

// Reads and frames the head of one request (within the head time), refuses
// it when it comes from a foreign site (not this server's `own_port`),
// answers OPTIONS with the preflight; otherwise reads as much body as the
// request's route takes (a longer announced body is answered with 413
// unread; the whole request within the request time), marks the ticket as
// answering, hands the request of `client` to `dispatch` and writes the
// reply. Success also when nothing was written (nothing usable arrived, or
// the handler closes silently).
asio::awaitable<base::VoidResult> handle_request(asio::ip::tcp::socket& stream, const ConnectionLimits& limits,
                                                 std::uint16_t own_port, ConnectionSlots::Ticket& ticket,
                                                 const RequestDispatch& dispatch, const RequestClient& client);

// The connection's task: runs handle_request, logs its failure at debug
// level and closes the stream.
asio::awaitable<void> handle_connection(std::shared_ptr<asio::ip::tcp::socket> stream, ConnectionLimits limits,
                                        std::uint16_t own_port, ConnectionSlots::Ticket& ticket,
                                        RequestDispatch dispatch, RequestClient client);

}  // namespace corvanta::control
