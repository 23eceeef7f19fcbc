/*
 * Finds the connection's holder once, then judges it: the pid and image tests come first, and the
 * back end is asked about proxy listeners only when both say no.
 */
#include "sniffer/process_sniffer.hpp"

namespace corvanta::sniffer {

std::optional<RelayHolder> ProcessSniffer::relay_holding(const SocketEnds& connection,
                                                         const RelayCandidates& candidates) {
    auto holder = connection_process(connection);
    if (!holder) return std::nullopt;
    if (holder->pid == candidates.own_pid || (candidates.relays_by_image && candidates.relays_by_image(*holder)))
        return RelayHolder{std::move(*holder), std::nullopt};
    // `index` counts within proxy_listeners, the span passed here.
    const auto served = served_listener(connection, candidates.proxy_listeners);
    if (!served) return std::nullopt;
    return RelayHolder{std::move(*holder), served->index};
}

}  // namespace corvanta::sniffer
