// AgentHub: the hub's picture of its small cluster. One entry for this
// machine ("local-windows") and one per registered agent, refreshed by the
// agents' heartbeats; plus this machine's download and upload speed, sampled
// from the interface totals whenever it is asked for.
//
// Every operation is short and non-blocking apart from the process lookup's
// own system reads. Lock order: the speed mutex before the node table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "proto/agent_report.hpp"
#include "proto/model.hpp"
#include "sniffer/process_sniffer.hpp"

namespace corvanta::health {

inline constexpr const char* kLocalNodeId = "local-windows";

// The ids that name this machine's node: kLocalNodeId and "local", the other
// spelling the process listing answers for.
bool is_local_node_id(std::string_view node_id);

// The ids no agent may report under: those of this machine's node in any
// letter case and with white space around them ("LOCAL", " local-windows"),
// which the node list would show as this machine beside it.
bool is_reserved_node_id(std::string_view node_id);

enum class NodeStatus { Online, Degraded, Offline };

// "Online", "Degraded", "Offline".
const char* to_string(NodeStatus status);

struct ClusterNode {
    std::string node_id;
    std::string hostname;
    std::string os;
    std::string ip;  // "127.0.0.1" for this machine, "ip:port" for agents
    bool is_local = false;
    NodeStatus status = NodeStatus::Online;
    double latency_ms = 0;
    std::uint64_t active_flows = 0;
    std::string speed_rx_human;
    std::string speed_tx_human;
    std::uint64_t last_seen_secs = 0;  // filled in listed copies only
    bool operator==(const ClusterNode&) const = default;
};

// The host name of this machine's node: COMPUTERNAME, else HOSTNAME (each
// only when set and valid UTF-8; an empty value counts), else "localhost".
// `getenv` answers nothing for an unset variable.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::string local_host_name(const EnvLookup& getenv);
// The process environment.
std::optional<std::string> process_env(const char* name);

// A speed text: "{:.0} B/s", then "{:.1} KB/s", "{:.1} MB/s" and
// "{:.2} GB/s" in steps of 1024.
std::string format_speed(double bytes_per_second);

// Bar heights for the speed chart: 2 for a sample of at most 1, otherwise the
// share of `peak` scaled to 96, rounded, held within 4..100.
std::vector<std::uint64_t> scale_speed_samples(std::span<const double> samples, double peak);

class AgentHub {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Options {
        Clock clock = &std::chrono::steady_clock::now;
        EnvLookup getenv = &process_env;
    };

    static constexpr std::size_t kSampleCount = 16;

    static std::shared_ptr<AgentHub> create(std::shared_ptr<sniffer::ProcessSniffer> sniffer);
    static std::shared_ptr<AgentHub> create(std::shared_ptr<sniffer::ProcessSniffer> sniffer, Options options);

    // Registered agents kept at most: register spam with ever new ids must
    // not grow the table without bound.
    static constexpr std::size_t kMaxAgents = 1024;
    // Of these, the places one reporter may hold, so that nobody's flood
    // leaves the others without room.
    static constexpr std::size_t kMaxAgentsPerReporter = 128;

    // The agents' heartbeat interval, and how many heartbeats in a row an
    // agent may miss before the hub forgets it: an agent that stopped (or a
    // registration that never heartbeats) must not hold one of the
    // kMaxAgents places for good. Listed Degraded before that.
    static constexpr std::chrono::seconds kHeartbeatInterval{5};
    static constexpr int kMissedHeartbeatsToExpire = 12;
    static constexpr std::chrono::seconds kExpireAfter = kHeartbeatInterval * kMissedHeartbeatsToExpire;

    // The longest text an agent may report in any field (id, host name, OS,
    // address, speed texts).
    static constexpr std::size_t kMaxTextBytes = 256;

    // `reporter` names who sent a report: the account that holds the
    // reporting connection (the control API's client account), one name for
    // every reporter whose account cannot be told. An agent id belongs to
    // the reporter that registered it until it expires.

    // Adds the agent's node, replacing an agent of the same id and reporter
    // whole. Logs the registration, its fields' control characters escaped.
    // Refused, with nothing changed, for a reserved id (is_reserved_node_id:
    // an agent taking it would replace the local node, which would then
    // expire), when a text is longer than kMaxTextBytes, for an id that
    // another reporter's live agent holds, and for a new id while the
    // reporter holds kMaxAgentsPerReporter places or kMaxAgents agents are
    // registered (expired ones not counted: they are forgotten first).
    base::Result<void> register_agent(proto::AgentRegisterPayload payload, std::string reporter);

    // Refreshes a registered agent; a heartbeat for an unknown or expired id
    // is dropped (and is no error): an expired agent registers again.
    // Refused, with nothing changed, for a reserved id, when a text is
    // longer than kMaxTextBytes and for an agent of another reporter.
    base::Result<void> heartbeat(proto::AgentHeartbeatPayload payload, const std::string& reporter);

    // Copies of all nodes, this machine first; an agent silent for more than
    // 30 whole seconds is listed Degraded, one silent for more than
    // kExpireAfter not at all.
    std::vector<ClusterNode> list_nodes() const;

    // "local" or "local-windows": this machine's processes that have a path,
    // one per lower-cased name, sorted by it. Other ids: the node's own list
    // (which nothing fills), or nothing.
    std::vector<proto::ProcessInfo> list_processes(std::string_view node_id) const;

    // (download, upload) speed texts, resampled when 0.8 s or more have
    // passed since the last sample.
    std::pair<std::string, std::string> current_speed();

    // One bar height per stored speed sample, oldest first.
    std::vector<std::uint64_t> traffic_bars() const;

    AgentHub(std::shared_ptr<sniffer::ProcessSniffer> sniffer, Options options);

private:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Entry {
        ClusterNode node;
        std::vector<proto::ProcessInfo> processes;
        TimePoint last_seen;
        // Who registered it; empty for this machine's node.
        std::string reporter;
    };

    static bool expired(const Entry& e, TimePoint now);

    struct SpeedSampler {
        std::string speed_down = "0 B/s";
        std::string speed_up = "0 B/s";
        std::vector<double> samples = std::vector<double>(kSampleCount, 0.0);  // oldest first
        TimePoint last_sample_at;
        std::uint64_t last_rx_total = 0;
        std::uint64_t last_tx_total = 0;
    };

    std::shared_ptr<sniffer::ProcessSniffer> sniffer_;
    Clock clock_;

    mutable std::shared_mutex nodes_mu_;
    std::map<std::string, Entry> nodes_;

    mutable std::mutex speed_mu_;
    SpeedSampler speed_;
};

}  // namespace corvanta::health
