// The process lookup on Windows: the IP Helper TCP and UDP owner tables, the
// process image path, a Toolhelp process snapshot and the interface
// counters.
//
// Private to this folder: everyone else makes a lookup with `create_sniffer`
// (sniffer/process_sniffer.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sniffer/port_owner_cache.hpp"
#include "sniffer/process_sniffer.hpp"
#include "sniffer/tcp_row.hpp"

namespace corvanta::sniffer {

class WindowsSniffer final : public ProcessSniffer {
public:
    explicit WindowsSniffer(PortOwnerCache::Clock clock = &std::chrono::steady_clock::now);

    std::optional<proto::ProcessInfo> lookup_by_local_port(const SocketEnds& connection) override;
    std::optional<platform::Requester> connection_owner(const SocketEnds& connection) override;
    // The owning process of the local address and port in the UDP owner
    // table (a table read each time).
    std::optional<platform::Requester> datagram_owner(const SocketEnds& datagram) override;
    std::optional<proto::ProcessInfo> connection_process(const SocketEnds& connection) override;
    // The listener's account is not told (the table names processes only).
    std::optional<Listener> listener_at(const base::SocketAddr& address) override;
    // Both owners from one read of the table (served_listener_in).
    std::optional<ServedListener> served_listener(const SocketEnds& connection,
                                                  std::span<const base::SocketAddr> addresses) override;
    std::vector<proto::ProcessInfo> list_processes() override;
    std::vector<proto::FlowMeta> list_connections() override;
    std::size_t count_connections() override;
    TrafficTotals total_traffic() override;

    // Name, image path and pid; the fixed records for pids 0 and 4; nothing
    // when the process cannot be opened or its image path not read.
    static std::optional<proto::ProcessInfo> process_info_for_pid(std::uint32_t pid);

private:
    PortOwnerCache cache_;
};

}  // namespace corvanta::sniffer
