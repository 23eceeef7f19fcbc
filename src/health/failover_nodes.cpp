/*
 * Builds the list of upstream proxy nodes from the configured outbounds and holds the rules for
 * recording probes and choosing a backup. The two pickers read the status and latency that
 * record_probe stores, so results have to be recorded before a choice is made. Both return a
 * position in the list, change nothing and share may_take_over as their filter. The functions keep
 * no state of their own and take no lock.
 */
#include "health/failover_nodes.hpp"

#include <fmt/format.h>

#include "base/service_constants.hpp"

namespace corvanta::health {
namespace {

ProxyNodeStatus new_node(std::string tag, std::string server, std::uint16_t port, std::string protocol,
                         bool active) {
    ProxyNodeStatus n;
    n.tag = std::move(tag);
    n.server = std::move(server);
    n.port = port;
    n.protocol = std::move(protocol);
    n.active = active;
    n.is_backup = !active;
    n.last_checked = kNotTestedFromConfig;
    return n;
}

// A null `eligible` sets no limit, while a flag list shorter than the node list rules out the
// positions past its end. Degraded nodes stay in the running.
bool may_take_over(const std::vector<ProxyNodeStatus>& nodes, std::size_t i, std::size_t primary,
                   const std::vector<bool>* eligible) {
    if (i == primary || nodes[i].status == node_state::kOffline) return false;
    return eligible == nullptr || (i < eligible->size() && (*eligible)[i]);
}

}  // namespace

std::vector<ProxyNodeStatus> build_failover_nodes(const proto::CorvantaConfig& config) {
    std::vector<ProxyNodeStatus> nodes;
    for (const auto& ob : config.outbounds) {
        using Kind = proto::OutboundProtocol::Kind;
        if (ob.protocol.kind != Kind::Socks5 && ob.protocol.kind != Kind::Http) continue;
        // nodes.empty() is evaluated before the push, so it is true for the first accepted
        // outbound alone and exactly one node starts as primary.
        nodes.push_back(new_node(ob.tag, ob.protocol.proxy.server, ob.protocol.proxy.port,
                                 ob.protocol.kind == Kind::Socks5 ? "SOCKS5" : "HTTP", nodes.empty()));
    }
    if (nodes.empty())
        nodes.push_back(new_node(base::kLocalSocksTag, base::kLocalProxyHost, base::kLocalProxyPort, "SOCKS5", true));
    return nodes;
}

std::string format_clock_utc8(std::chrono::system_clock::time_point now) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const std::uint64_t s = since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
    // The shift is applied to the hours and wrapped: s = 61265 is 17:01:05 UTC, and (17 + 8) % 24
    // gives "01:01:05".
    return fmt::format("{:02}:{:02}:{:02}", (s / 3600 + 8) % 24, (s / 60) % 60, s % 60);
}

void record_probe(ProxyNodeStatus& node, const ProbeResult& result, const std::string& clock_text) {
    node.last_checked = clock_text;
    if (result.success) {
        node.latency_ms = result.latency_ms;
        // Exactly 500.0 ms still counts as online.
        node.status = result.latency_ms > 500.0 ? node_state::kDegraded : node_state::kOnline;
        node.fail_count = 0;
    } else {
        node.latency_ms.reset();
        node.status = node_state::kOffline;
        // Stops at the maximum, since wrapping to 0 would read as a node without failures.
        if (node.fail_count != UINT32_MAX) node.fail_count += 1;
    }
}

std::optional<std::size_t> pick_fastest_backup(const std::vector<ProxyNodeStatus>& nodes, std::size_t primary,
                                               const std::vector<bool>* eligible) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (!may_take_over(nodes, i, primary, eligible) || !nodes[i].latency_ms) continue;
        if (!best || *nodes[i].latency_ms < *nodes[*best].latency_ms) best = i;
    }
    return best;
}

std::optional<std::size_t> first_backup_candidate(const std::vector<ProxyNodeStatus>& nodes, std::size_t primary,
                                                  const std::vector<bool>* eligible) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (may_take_over(nodes, i, primary, eligible)) return i;
    }
    return std::nullopt;
}

}  // namespace corvanta::health
