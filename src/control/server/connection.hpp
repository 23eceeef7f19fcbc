// One accepted control-API connection: read one request, answer it, close.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "control/server/connection_limits.hpp"
#include "control/server/connection_slots.hpp"
#include "control/server/request_dispatch.hpp"

namespace corvanta::control {

// Reads and frames one request (the head within the head time, all of it
// within the request time), marks the ticket as answering once it is in,
// refuses it when it comes from a foreign site (not this server's
// `own_port`), answers OPTIONS with the
// preflight, otherwise hands it to `dispatch`, and writes the reply. Success
// also when nothing was written (nothing usable arrived, or the handler
// closes silently).
asio::awaitable<base::VoidResult> handle_request(asio::ip::tcp::socket& stream, const ConnectionLimits& limits,
                                                 std::uint16_t own_port, ConnectionSlots::Ticket& ticket,
                                                 const RequestDispatch& dispatch);

// The connection's task: runs handle_request, logs its failure at debug
// level and closes the stream.
asio::awaitable<void> handle_connection(std::shared_ptr<asio::ip::tcp::socket> stream, ConnectionLimits limits,
                                        std::uint16_t own_port, ConnectionSlots::Ticket& ticket,
                                        RequestDispatch dispatch);

}  // namespace corvanta::control
