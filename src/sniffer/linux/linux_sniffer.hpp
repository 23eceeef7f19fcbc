// The process lookup on Linux: the kernel's TCP tables under /proc/net, the
// socket links under /proc/<pid>/fd, the process images and /proc/net/dev.
//
// Private to this folder (and its tests): everyone else makes a lookup with
// `create_sniffer` (sniffer/process_sniffer.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sniffer/port_owner_cache.hpp"
#include "sniffer/process_sniffer.hpp"
#include "sniffer/tcp_row.hpp"

#include "socket_owner_index.hpp"

namespace corvanta::sniffer {

class LinuxSniffer final : public ProcessSniffer {
public:
    explicit LinuxSniffer(PortOwnerCache::Clock clock = &std::chrono::steady_clock::now);

    std::optional<proto::ProcessInfo> lookup_by_local_port(const SocketEnds& connection) override;
    std::vector<proto::ProcessInfo> list_processes() override;
    std::vector<proto::FlowMeta> list_connections() override;
    TrafficTotals total_traffic() override;

    std::vector<base::Ipv4Addr> upstream_ips_for_port(std::uint16_t port) override;

    // Name (the image's file name), image path and pid of a process; nothing
    // when its image cannot be read (kernel threads, processes gone or not
    // ours to inspect).
    static std::optional<proto::ProcessInfo> process_info_for_pid(std::uint32_t pid);

private:
    PortOwnerCache cache_;
    linux_proc::SocketOwnerIndex owners_;  // for lookups of single ports
};

}  // namespace corvanta::sniffer
