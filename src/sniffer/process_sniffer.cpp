#include "sniffer/process_sniffer.hpp"

namespace corvanta::sniffer {

std::optional<RelayHolder> ProcessSniffer::relay_holding(const SocketEnds& connection,
                                                         const RelayCandidates& candidates) {
    auto holder = connection_process(connection);
    if (!holder) return std::nullopt;
    if (holder->pid == candidates.own_pid || (candidates.relays_by_image && candidates.relays_by_image(*holder)))
        return RelayHolder{std::move(*holder), std::nullopt};
    for (std::size_t i = 0; i < candidates.proxy_ports.size(); ++i) {
        if (holds_listener(holder->pid, candidates.proxy_ports[i])) return RelayHolder{std::move(*holder), i};
    }
    return std::nullopt;
}

}  // namespace corvanta::sniffer
