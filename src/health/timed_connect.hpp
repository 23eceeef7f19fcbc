// Opening one TCP connection within a time limit that covers the name
// resolution too: the first step of a node probe and of the diagnosis's
// handshake with the active node.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include "base/error.hpp"
#include "proxy/direct_resolver.hpp"

namespace corvanta::health {

using ProbeStrand = asio::strand<asio::any_io_executor>;

struct TimedConnect {
    // Connected: the socket (on the strand) and when the connection was made.
    std::optional<asio::ip::tcp::socket> socket;
    std::chrono::steady_clock::time_point connected_at;
    bool timed_out = false;
    std::optional<base::Error> error;  // the last failure when neither connected nor timed out
};

// Resolves `host` (an address literal or a name) and tries its addresses in
// turn until one accepts, all within `limit`. The calling coroutine must run
// on `strand`. A resolution still running at the limit is left to finish on
// its own; nobody waits for it. With a `direct` path the connection goes out
// as the direct outbound's do: the name is resolved by the path's resolver
// (the system's DNS may be our own and answer with fake addresses) and the
// socket is tied to the path's card (proxy::tie_to_physical_card), so that
// it never enters our own capture. Without one: the system resolver and the
// ordinary routing.
asio::awaitable<TimedConnect> connect_within(ProbeStrand strand, std::string host, std::uint16_t port,
                                             std::chrono::steady_clock::duration limit,
                                             proxy::DirectPathHandle direct = nullptr);

}  // namespace corvanta::health
