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
#include "control/server/slot_recall.hpp"

namespace corvanta::control {

// Reads and frames the head of one request (within the head time), refuses
// it when it comes from a foreign site (not this server's `own_port`),
// answers OPTIONS with the preflight; otherwise reads as much body as the
// request's route takes (a longer announced body is answered with 413
// unread; the whole request within the request time), marks the ticket as
// answering, hands the request of `client` to `dispatch` and writes the
// reply. A connection whose slot went to another (`recall`, or a ticket that
// no longer answers) before its request was handed on is answered with the
// busy reply instead, its request undone. Success also when nothing was
// written (nothing usable arrived, or the handler closes silently).
asio::awaitable<base::VoidResult> handle_request(asio::ip::tcp::socket& stream, const ConnectionLimits& limits,
                                                 std::uint16_t own_port, ConnectionSlots::Ticket& ticket,
                                                 SlotRecall& recall, const RequestDispatch& dispatch,
                                                 const RequestClient& client);

// The connection's task: runs handle_request, logs its failure at debug
// level and closes the stream.
asio::awaitable<void> handle_connection(std::shared_ptr<asio::ip::tcp::socket> stream, ConnectionLimits limits,
                                        std::uint16_t own_port, ConnectionSlots::Ticket& ticket,
                                        std::shared_ptr<SlotRecall> recall, RequestDispatch dispatch,
                                        RequestClient client);

// The task of a connection that gets no slot: the busy reply (within the
// reply time), then what the client still sends is read and dropped for at
// most the drain time, so that the close does not reset the connection
// before the client has read the reply; then the stream is closed.
asio::awaitable<void> refuse_connection(std::shared_ptr<asio::ip::tcp::socket> stream, ConnectionLimits limits);

}  // namespace corvanta::control
