// SocketHandle and SocketMeta: a socket's slot number, and what the
// interface keeps about a socket's egress: whether it may send, or waits for
// a neighbour that could not be reached.
//
// With the IP medium and /0 own addresses every destination is reachable, so
// in this system a socket stays Active; the Waiting state holds a socket
// back for one second after its destination had no route.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "stack/common/function_ref.hpp"
#include "stack/common/poll_at.hpp"
#include "stack/time.hpp"
#include "stack/wire/ip_address.hpp"

namespace brindle {

struct SocketHandle {
    std::size_t index = 0;

    // "#" and the slot number.
    std::string to_string() const {
        // Appended, not `"#" + text`: GCC 12 takes that insert at the front
        // for an overlapping copy (-Wrestrict) once it is inlined.
        std::string text = "#";
        text += std::to_string(index);
        return text;
    }
    bool operator==(const SocketHandle&) const = default;
};

struct NeighborActive {
    bool operator==(const NeighborActive&) const = default;
};
struct NeighborWaiting {
    IpAddress neighbor;
    Instant silent_until;
    bool operator==(const NeighborWaiting&) const = default;
};
using NeighborState = std::variant<NeighborActive, NeighborWaiting>;

class SocketMeta {
public:
    // How long a socket is held back after its destination could not be
    // reached.
    static constexpr Duration kDiscoverySilentTime = Duration::from_secs(1);

    explicit SocketMeta(SocketHandle handle) : handle_(handle) {}

    SocketHandle handle() const { return handle_; }
    const NeighborState& neighbor_state() const { return state_; }

    // May the socket send now? A waiting socket may when its neighbour has
    // turned up (it becomes Active) or when its silence has run out (it
    // stays Waiting and tries again).
    bool egress_permitted(Instant now, FunctionRef<bool(const IpAddress&)> has_neighbor);
    // The socket's poll time, or the end of its silence while its neighbour
    // is still missing.
    PollAt poll_at(PollAt socket_poll_at, FunctionRef<bool(const IpAddress&)> has_neighbor) const;
    // The destination could not be reached: hold the socket back.
    void neighbor_missing(Instant now, const IpAddress& neighbor);

private:
    SocketHandle handle_;
    NeighborState state_ = NeighborActive{};
};

}  // namespace brindle
