// The process lookup: which process owns a local TCP port, plus the process,
// connection and interface-traffic views the control API and the programs
// show, and the remote peers of a local proxy client for the engine's bypass
// routes. One implementation per platform, made by `create_sniffer`; the back
// ends (linux/, windows/) are private to this folder.
//
// No operation reports an error: a failing system query gives the empty
// result of that operation (nothing, an empty list, or zero totals). Every
// operation is a plain blocking call and may be made from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/ip_addr.hpp"
#include "proto/model.hpp"

namespace corvanta::sniffer {

// Octets received and sent over every non-loopback interface since the
// interfaces came up; callers derive rates from differences.
struct TrafficTotals {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    bool operator==(const TrafficTotals&) const = default;
};

class ProcessSniffer {
public:
    virtual ~ProcessSniffer() = default;

    // The owner of the IPv4 TCP connection or listener bound to this local
    // port, cached per port for a short while.
    virtual std::optional<proto::ProcessInfo> lookup_by_local_port(std::uint16_t port) = 0;

    // Every running process, sorted by lower-cased name.
    virtual std::vector<proto::ProcessInfo> list_processes() = 0;

    // One record per current IPv4 TCP connection (listeners left out), in the
    // order of the system table.
    virtual std::vector<proto::FlowMeta> list_connections() = 0;

    virtual TrafficTotals total_traffic() = 0;

    // The distinct public IPv4 addresses (first seen first) that the owner of
    // this local port is connected to: a local proxy client's own upstream
    // servers, which must stay out of the capture. Not cached.
    virtual std::vector<base::Ipv4Addr> upstream_ips_for_port(std::uint16_t port) = 0;
};

// A new lookup of this platform's kind with an empty cache.
std::unique_ptr<ProcessSniffer> create_sniffer();

}  // namespace corvanta::sniffer
