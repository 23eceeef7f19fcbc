/*
 * Keeps two pieces of state, each under its own mutex: a table of nodes keyed by id, and a sampler
 * of this machine's network speed. Agent reports pass the length, reserved-id and ownership checks
 * before they write a node; the local node is put in at construction and later changes only
 * through the speed sampler. Age is judged on use: listings skip entries past their time, and
 * registering sweeps them out. current_speed turns interface totals into texts and stored samples,
 * which traffic_bars scales into chart heights.
 */
#include "health/agent_hub.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "base/log_limit.hpp"
#include "base/logger_of.hpp"
#include "base/log_text.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "sniffer/process_order.hpp"

namespace corvanta::health {
namespace {

constexpr auto lg = &base::log::logger_of<"corvanta_core::agent_hub">;

// Six heartbeat intervals of 5 s; compared with the silence in whole seconds, so 30.9 s still
// counts as 30 and is not degraded.
constexpr auto kDegradedAfter = std::chrono::seconds(30);

// Calls closer together than this share one sample, which keeps the divisor in current_speed well
// away from zero.
constexpr double kResampleAfterSecs = 0.8;

using base::loggable;

// Holds a reference, so it may live only as long as the payload field it names; here that is the
// duration of one check.
struct ReportedText {
    const char* key;
    const std::string& value;
};

// Every text an agent reports is kept and listed again on each poll of the
// node list: without a cap a few re-registrations with huge names would fill
// the hub's memory.
base::Result<void> check_text_lengths(std::initializer_list<ReportedText> texts) {
    for (const auto& t : texts) {
        // Counts bytes, not characters: a text of exactly kMaxTextBytes passes, and multi-byte
        // characters use the allowance up sooner.
        if (t.value.size() > AgentHub::kMaxTextBytes)
            return base::Error(fmt::format("拒绝集群探针上报: 字段 {} 超过 {} 字节", t.key, AgentHub::kMaxTextBytes));
    }
    return base::ok();
}

// This machine's node is ours alone: an agent reporting under its id would
// overwrite its figures, or replace it with an agent entry that expires.
base::Result<void> check_not_local(const std::string& node_id) {
    if (!is_reserved_node_id(node_id)) return base::ok();
    lg().debug("集群探针使用了本机节点的 ID，已拒绝: ID=[{}]", loggable(node_id));
    return base::Error(fmt::format("拒绝集群探针上报: ID [{}] 为本机节点保留", node_id));
}

// An agent id stays with whoever registered it while it lives: another
// account re-registering it would replace its node (its host name in the
// list), and its heartbeats would keep it alive with figures of their own.
base::Result<void> check_reporter(const std::string& node_id, const std::string& holder, const std::string& reporter) {
    if (holder == reporter) return base::ok();
    lg().debug("集群探针 ID 已由其他账户登记，已拒绝: ID=[{}]", loggable(node_id));
    return base::Error(fmt::format("拒绝集群探针上报: ID [{}] 已由其他账户的探针登记", node_id));
}

}  // namespace

bool is_local_node_id(std::string_view node_id) { return node_id == kLocalNodeId || node_id == "local"; }

bool is_reserved_node_id(std::string_view node_id) {
    // Normalises before comparing, so " LOCAL " becomes "local" and is reserved, while the process
    // listing's own test stays exact.
    return is_local_node_id(base::to_lowercase(base::trim(node_id)));
}

const char* to_string(NodeStatus status) {
    switch (status) {
        case NodeStatus::Online: return "Online";
        case NodeStatus::Degraded: return "Degraded";
        case NodeStatus::Offline: return "Offline";
    }
    // Reached only by a value outside the enumerators; it keeps such a call from running off the
    // end of the function.
    return "Offline";
}

std::optional<std::string> process_env(const char* name) {
    const char* v = std::getenv(name);
    // Unset must be told apart from empty here, since building a string from a null pointer is
    // undefined.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::string local_host_name(const EnvLookup& getenv) {
    for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
        auto v = getenv(name);
        // A value that is not valid UTF-8 counts as missing, so the loop goes on to the next name.
        if (v && base::is_valid_utf8(*v)) return *v;
    }
    return "localhost";
}

std::string format_speed(double v) {
    // The unit is chosen before rounding: 1536 gives "1.5 KB/s", but 1023.7 still takes this
    // branch and prints "1024 B/s".
    if (v < 1024.0) return fmt::format("{:.0f} B/s", v);
    if (v < 1048576.0) return fmt::format("{:.1f} KB/s", v / 1024.0);
    if (v < 1073741824.0) return fmt::format("{:.1f} MB/s", v / 1048576.0);
    return fmt::format("{:.2f} GB/s", v / 1073741824.0);
}

std::vector<std::uint64_t> scale_speed_samples(std::span<const double> samples, double peak) {
    std::vector<std::uint64_t> bars;
    bars.reserve(samples.size());
    for (double s : samples) {
        if (s <= 1.0) {
            bars.push_back(2);
            continue;
        }
        // With a peak of 1024, a sample of 512 gives 48 and the peak itself 96; a sample of 2
        // rounds to 0 and is lifted to 4, so it stays taller than an idle bar. The upper bound
        // matters only when a sample exceeds the given peak.
        const double h = std::clamp(std::round(s / peak * 96.0), 4.0, 100.0);
        bars.push_back(static_cast<std::uint64_t>(h));
    }
    return bars;
}

std::shared_ptr<AgentHub> AgentHub::create(std::shared_ptr<sniffer::ProcessSniffer> sniffer) {
    return create(std::move(sniffer), Options{});
}

std::shared_ptr<AgentHub> AgentHub::create(std::shared_ptr<sniffer::ProcessSniffer> sniffer, Options options) {
    return std::make_shared<AgentHub>(std::move(sniffer), std::move(options));
}

AgentHub::AgentHub(std::shared_ptr<sniffer::ProcessSniffer> sniffer, Options options)
    : sniffer_(std::move(sniffer)), clock_(std::move(options.clock)) {
    // The totals at construction are the baseline, so the first sample measures only traffic since
    // then and not everything the interfaces have counted before.
    const auto totals = sniffer_->total_traffic();
    const auto now = clock_();
    speed_.last_rx_total = totals.received;
    speed_.last_tx_total = totals.sent;
    speed_.last_sample_at = now;

    ClusterNode local;
    local.node_id = kLocalNodeId;
    local.hostname = local_host_name(options.getenv);
    local.os = "Windows x86_64";
    local.ip = "127.0.0.1";
    local.is_local = true;
    local.status = NodeStatus::Online;
    // A constant: heartbeats for this id are refused, so no report ever updates it.
    local.latency_ms = 0.1;
    local.speed_rx_human = "0 B/s";
    local.speed_tx_human = "0 B/s";
    // No lock is needed, as no other thread can hold the object while it is being constructed.
    nodes_.emplace(kLocalNodeId, Entry{std::move(local), {}, now, {}});
}

// An agent silent for exactly 60 s (12 intervals of 5 s) is still alive; the local node never
// expires, since nothing refreshes its last_seen.
bool AgentHub::expired(const Entry& e, TimePoint now) { return !e.node.is_local && now - e.last_seen > kExpireAfter; }

base::Result<void> AgentHub::register_agent(proto::AgentRegisterPayload p, std::string reporter) {
    CV_TRY(check_text_lengths({{"node_id", p.node_id}, {"hostname", p.hostname}, {"os", p.os}, {"ip", p.ip}}));
    CV_TRY(check_not_local(p.node_id));
    std::unique_lock lock(nodes_mu_);
    const auto now = clock_();
    // Must come before the lookup and the counts: a dead entry would otherwise keep its id tied to
    // the old reporter and use up places in both limits.
    std::erase_if(nodes_, [now](const auto& node) { return expired(node.second, now); });
    // Replacing a live entry takes no new place, so it skips both limits and works even when the
    // table is full.
    if (auto held = nodes_.find(p.node_id); held != nodes_.end()) {
        CV_TRY(check_reporter(p.node_id, held->second.reporter, reporter));
    } else {
        const auto own = static_cast<std::size_t>(
            std::count_if(nodes_.begin(), nodes_.end(), [&](const auto& node) { return node.second.reporter == reporter; }));
        if (own >= kMaxAgentsPerReporter) {
            lg().debug("该账户的集群探针数量已达上限 ({})，忽略新注册: ID=[{}]", kMaxAgentsPerReporter,
                       loggable(p.node_id));
            return base::Error(fmt::format("拒绝集群探针上报: 该账户登记的探针已达上限 ({})，新探针未登记",
                                           kMaxAgentsPerReporter));
        }
        // The local node is not an agent: a table of 1025 entries including it holds 1024 agents
        // and is full.
        const std::size_t agents = nodes_.size() - (nodes_.contains(kLocalNodeId) ? 1 : 0);
        if (agents >= kMaxAgents) {
            lg().debug("集群探针数量已达上限 ({})，忽略新注册: ID=[{}]", kMaxAgents, loggable(p.node_id));
            return base::Error(fmt::format("集群探针数量已达上限 ({})，新探针未登记", kMaxAgents));
        }
    }
    // Registration is open to anyone, at any rate.
    static base::log::LogLimit lines;
    // Has to run before the host name and OS are moved into the node below.
    lines.info(lg(), "新增注册 Corvanta 集群探针: ID=[{}], 主机=[{}], OS=[{}], 地址=[{}:{}]", loggable(p.node_id),
               loggable(p.hostname), loggable(p.os), loggable(p.ip), p.port);
    ClusterNode node;
    // Copied, not moved, because the id is needed again as the table key.
    node.node_id = p.node_id;
    node.hostname = std::move(p.hostname);
    node.os = std::move(p.os);
    node.ip = fmt::format("{}:{}", p.ip, p.port);
    node.is_local = false;
    node.status = NodeStatus::Online;
    node.latency_ms = 1.5;
    node.speed_rx_human = "0 B/s";
    node.speed_tx_human = "0 B/s";
    // Assigns a whole new entry, so on re-registration the flow count, latency and speed texts
    // start over until the next heartbeat.
    nodes_.insert_or_assign(std::move(p.node_id), Entry{std::move(node), {}, now, std::move(reporter)});
    return base::ok();
}

base::Result<void> AgentHub::heartbeat(proto::AgentHeartbeatPayload p, const std::string& reporter) {
    CV_TRY(check_text_lengths(
        {{"node_id", p.node_id}, {"speed_rx_human", p.speed_rx_human}, {"speed_tx_human", p.speed_tx_human}}));
    CV_TRY(check_not_local(p.node_id));
    std::unique_lock lock(nodes_mu_);
    auto it = nodes_.find(p.node_id);
    if (it == nodes_.end()) return base::ok();
    const auto now = clock_();
    // Tested before the reporter, so a heartbeat for a dead entry is dropped quietly whoever sent
    // it, and the id becomes free at once.
    if (expired(it->second, now)) {
        nodes_.erase(it);
        return base::ok();
    }
    CV_TRY(check_reporter(p.node_id, it->second.reporter, reporter));
    Entry& e = it->second;
    // Only this stamp keeps an agent alive between registrations; it is set after all the checks,
    // so a refused heartbeat does not prolong the entry.
    e.last_seen = now;
    e.node.active_flows = p.active_connections;
    e.node.latency_ms = p.latency_ms;
    e.node.speed_rx_human = std::move(p.speed_rx_human);
    e.node.speed_tx_human = std::move(p.speed_tx_human);
    e.node.status = NodeStatus::Online;
    return base::ok();
}

std::vector<ClusterNode> AgentHub::list_nodes() const {
    std::vector<ClusterNode> out;
    {
        std::shared_lock lock(nodes_mu_);
        const auto now = clock_();
        out.reserve(nodes_.size());
        for (const auto& [id, e] : nodes_) {
            // Skipped rather than erased, because only the shared lock is held.
            if (expired(e, now)) continue;
            ClusterNode copy = e.node;
            const auto silent = std::chrono::duration_cast<std::chrono::seconds>(now - e.last_seen);
            // A clock passed in through Options may step back; casting a negative count to
            // unsigned would give an enormous age.
            copy.last_seen_secs = silent.count() < 0 ? 0 : static_cast<std::uint64_t>(silent.count());
            // Changes the copy only: the stored status stays Online, and the next heartbeat needs
            // to undo nothing.
            if (silent > kDegradedAfter && !copy.is_local) copy.status = NodeStatus::Degraded;
            out.push_back(std::move(copy));
        }
    }
    // The map yields ids in order and the sort is stable, so the agents after the local node stay
    // ordered by id.
    std::stable_sort(out.begin(), out.end(),
                     [](const ClusterNode& a, const ClusterNode& b) { return a.is_local && !b.is_local; });
    return out;
}

std::vector<proto::ProcessInfo> AgentHub::list_processes(std::string_view node_id) const {
    if (is_local_node_id(node_id)) {
        std::vector<proto::ProcessInfo> kept;
        std::set<std::string> seen;
        for (auto& p : sniffer_->list_processes()) {
            // Comes before the duplicate test, so an entry without a path does not claim its name
            // and hide a later one that has a path.
            if (p.name.empty() || !p.path) continue;
            // The first process met with a given lower-cased name is kept and the others are
            // dropped.
            if (!seen.insert(base::to_lowercase(p.name)).second) continue;
            kept.push_back(std::move(p));
        }
        sniffer::sort_by_lowercase_name(kept);
        return kept;
    }
    std::shared_lock lock(nodes_mu_);
    auto it = nodes_.find(std::string(node_id));
    if (it == nodes_.end() || expired(it->second, clock_())) return {};
    return it->second.processes;
}

std::pair<std::string, std::string> AgentHub::current_speed() {
    std::lock_guard speed_lock(speed_mu_);
    const auto now = clock_();
    const double elapsed = std::chrono::duration<double>(now - speed_.last_sample_at).count();
    // Returns the previous texts without touching the sampler, so the interval keeps growing from
    // the last real sample.
    if (elapsed < kResampleAfterSecs) return {speed_.speed_down, speed_.speed_up};

    const auto totals = sniffer_->total_traffic();
    // Totals that went down (a counter reset, a failed query) count as no traffic.
    const auto grown = [](std::uint64_t now_total, std::uint64_t before) {
        return now_total > before ? static_cast<double>(now_total - before) : 0.0;
    };
    // Dividing by the real interval makes the rate independent of how often callers ask: 4096
    // bytes more after 2 s is 2048 B/s, shown as "2.0 KB/s".
    const double down = grown(totals.received, speed_.last_rx_total) / elapsed;
    const double up = grown(totals.sent, speed_.last_tx_total) / elapsed;

    speed_.last_sample_at = now;
    speed_.last_rx_total = totals.received;
    speed_.last_tx_total = totals.sent;
    speed_.speed_down = format_speed(down);
    speed_.speed_up = format_speed(up);
    // Drops the oldest sample first, so the window stays at kSampleCount and the newest is at the
    // end.
    if (speed_.samples.size() >= kSampleCount) speed_.samples.erase(speed_.samples.begin());
    speed_.samples.push_back(down + up);

    {
        // Copies the new texts to the local node, which list_nodes reads without taking the speed
        // mutex.
        std::unique_lock nodes_lock(nodes_mu_);
        auto it = nodes_.find(kLocalNodeId);
        if (it != nodes_.end()) {
            it->second.node.speed_rx_human = speed_.speed_down;
            it->second.node.speed_tx_human = speed_.speed_up;
        }
    }
    return {speed_.speed_down, speed_.speed_up};
}

std::vector<std::uint64_t> AgentHub::traffic_bars() const {
    std::lock_guard speed_lock(speed_mu_);
    // The floor of 1024 keeps tiny traffic from filling the chart and the divisor above zero: with
    // a highest sample of 100, that bar is 9 and not 96.
    double peak = 1024.0;
    for (double s : speed_.samples) peak = std::max(peak, s);
    return scale_speed_samples(speed_.samples, peak);
}

}  // namespace corvanta::health
