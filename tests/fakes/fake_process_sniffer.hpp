// A process lookup that answers from fields the test sets: one owner for
// every local port, fixed process and connection lists, fixed traffic
// totals, and no upstream addresses unless given. Set the fields before the
// code under test runs; `traffic_reads` counts the total_traffic calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "sniffer/process_sniffer.hpp"

namespace corvanta::testing {

class FakeProcessSniffer final : public sniffer::ProcessSniffer {
public:
    std::optional<proto::ProcessInfo> lookup_by_local_port(const sniffer::SocketEnds&) override { return owner; }
    std::vector<proto::ProcessInfo> list_processes() override { return processes; }
    std::vector<proto::FlowMeta> list_connections() override { return connections; }
    sniffer::TrafficTotals total_traffic() override {
        ++traffic_reads;
        return totals;
    }
    std::vector<base::Ipv4Addr> upstream_ips_for_port(std::uint16_t) override { return upstream_ips; }

    std::optional<proto::ProcessInfo> owner;
    std::vector<proto::ProcessInfo> processes;
    std::vector<proto::FlowMeta> connections;
    sniffer::TrafficTotals totals;
    std::vector<base::Ipv4Addr> upstream_ips;
    std::atomic<int> traffic_reads{0};
};

}  // namespace corvanta::testing
