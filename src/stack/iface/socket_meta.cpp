/*
 * Holds a socket's sending back while its destination is unreachable: neighbor_missing starts the
 * silence, egress_permitted ends it or lets a retry through, and poll_at tells the caller when
 * asking again is worthwhile.
 */
#include "stack/iface/socket_meta.hpp"

#include "base/logger_of.hpp"

namespace brindle {
namespace {

constexpr auto lg = &corvanta::base::log::logger_of<"brindle::iface::socket_meta">;

}  // namespace

bool SocketMeta::egress_permitted(Instant now, FunctionRef<bool(const IpAddress&)> has_neighbor) {
    const auto* waiting = std::get_if<NeighborWaiting>(&state_);
    if (waiting == nullptr) return true;
    if (has_neighbor(waiting->neighbor)) {
        lg().trace("{}: neighbor {} discovered, unsilencing", handle_.to_string(), waiting->neighbor.to_string());
        state_ = NeighborActive{};
        return true;
    }
    // The state stays waiting, so calls keep passing until neighbor_missing sets a new deadline. A
    // failure at 5 s blocks up to 6 s, and at exactly 6 s a retry is let through.
    if (now >= waiting->silent_until) {
        lg().trace("{}: neighbor {} silence timer expired, rediscovering", handle_.to_string(),
                   waiting->neighbor.to_string());
        return true;
    }
    return false;
}

PollAt SocketMeta::poll_at(PollAt socket_poll_at, FunctionRef<bool(const IpAddress&)> has_neighbor) const {
    const auto* waiting = std::get_if<NeighborWaiting>(&state_);
    // Before that moment egress_permitted would refuse, so the socket's own, perhaps earlier, poll
    // time is left out.
    if (waiting != nullptr && !has_neighbor(waiting->neighbor)) return PollAt::time(waiting->silent_until);
    return socket_poll_at;
}

void SocketMeta::neighbor_missing(Instant now, const IpAddress& neighbor) {
    lg().trace("{}: neighbor {} missing, silencing until t+{}", handle_.to_string(), neighbor.to_string(),
               kDiscoverySilentTime);
    state_ = NeighborWaiting{neighbor, now + kDiscoverySilentTime};
}

}  // namespace brindle
