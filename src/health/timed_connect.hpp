// Opening one TCP connection within a time limit that covers the name
// resolution too: the first step of a node probe and of the diagnosis's
// handshake with the active node.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

namespace corvanta::health {

using ProbeStrand = asio::strand<asio::any_io_executor>;

struct TimedConnect {
    // Connected: the socket (on the strand) and when the connection was made.
    std::optional<asio::ip::tcp::socket> socket;
    std::chrono::steady_clock::time_point connected_at;
    bool timed_out = false;
    std::error_code error;  // the last failure when neither connected nor timed out
};

// Resolves `host` (an address literal or a name, through the system resolver)
// and tries its addresses in turn until one accepts, all within `limit`. The
// calling coroutine must run on `strand`. A resolution still running at the
// limit is left to finish on its own; nobody waits for it. Each socket is
// tied to the physical card with interface index `card_index`
// (proxy::tie_to_physical_card), so that it never enters our own capture;
// 0 leaves it to the ordinary routing.
asio::awaitable<TimedConnect> connect_within(ProbeStrand strand, std::string host, std::uint16_t port,
                                             std::chrono::steady_clock::duration limit, std::uint32_t card_index = 0);

}  // namespace corvanta::health
