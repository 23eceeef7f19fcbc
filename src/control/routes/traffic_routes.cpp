#include "control/routes/traffic_routes.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "base/blocking_pool.hpp"
#include "base/json_text.hpp"
#include "base/snapshot_slot.hpp"
#include "control/routes/visible_connections.hpp"
#include "control/server/http_framing.hpp"
#include "control/server/http_replies.hpp"
#include "control/state/api_state.hpp"
#include "engine/connection_tracker.hpp"
#include "engine/runtime.hpp"
#include "engine/top_processes.hpp"
#include "health/agent_hub.hpp"
#include "proto/model.hpp"
#include "router/rule_engine.hpp"
#include "sniffer/process_sniffer.hpp"

namespace corvanta::control {
namespace {

constexpr std::size_t kTopRows = 8;
// Live connections without a known owner.
constexpr const char* kUnownedName = "系统其他";

struct LiveGroup {
    std::uint64_t count = 0;
    bool proxied = false;
    std::string outbound;
};

using AppRecords = std::unordered_map<std::string, engine::AppTrafficSnapshot>;

// The outbound of a live connection: the one the engine gave it when it
// captured it, else the one the rules give it now.
std::string live_outbound(const proto::FlowMeta& conn, const router::RuleEngine& rules,
                          const engine::ConnectionTracker& tracker) {
    const base::SocketAddr remote = conn.target.is_socket() ? conn.target.socket() : base::SocketAddr();
    if (auto given = tracker.captured_outbound(conn.source, remote)) return std::move(*given);
    return rules.route(conn).outbound;
}

// Every application's counters from the tracker, with the connection count
// (`flow_count`), proxy flag and outbound of those the live table shows.
AppRecords app_records(const std::vector<proto::FlowMeta>& live, const router::RuleEngine& rules,
                       const engine::ConnectionTracker& tracker,
                       const std::vector<engine::AppTrafficSnapshot>& apps) {
    AppRecords records;
    for (const auto& a : apps) records[a.name] = a;

    // The first live connection of an application decides for it; here
    // "block" counts as proxied, as everything but "direct" does.
    std::unordered_map<std::string, LiveGroup> groups;
    std::vector<std::string> group_order;
    for (const auto& conn : live) {
        const std::string name = conn.process ? conn.process->name : kUnownedName;
        auto [it, fresh] = groups.try_emplace(name);
        if (fresh) {
            it->second.outbound = live_outbound(conn, rules, tracker);
            it->second.proxied = it->second.outbound != "direct";
            group_order.push_back(name);
        }
        ++it->second.count;
    }
    for (const auto& name : group_order) {
        const LiveGroup& g = groups[name];
        auto [it, fresh] = records.try_emplace(name);
        engine::AppTrafficSnapshot& r = it->second;
        if (fresh) r.name = name;
        r.flow_count = fresh ? g.count : std::max(r.flow_count, g.count);
        r.proxied = g.proxied;
        r.outbound = g.outbound;
    }
    return records;
}

// A top row and the length of its bar, in percent of the largest row's.
struct TopRow {
    engine::AppTrafficSnapshot traffic;
    double percent = 0;
};

// The statistics as the reply shows them: every application counted in the
// totals, the largest kTopRows listed.
struct TrafficSummary {
    std::uint64_t download = 0;
    std::uint64_t upload = 0;
    std::uint64_t proxied = 0;
    std::vector<TopRow> top;

    std::uint64_t total() const { return download + upload; }
    std::uint64_t direct() const { return total() > proxied ? total() - proxied : 0; }
    // The proxied share in percent, to one decimal.
    double proxy_ratio() const {
        return total() == 0 ? 0.0
                            : std::round(static_cast<double>(proxied) / static_cast<double>(total()) * 1000.0) / 10.0;
    }
};

TrafficSummary summarize(const AppRecords& records) {
    TrafficSummary sum;
    std::vector<engine::AppTrafficSnapshot> rows;
    rows.reserve(records.size());
    for (const auto& entry : records) {
        const engine::AppTrafficSnapshot& r = entry.second;
        rows.push_back(r);
        sum.download += r.download_bytes;
        sum.upload += r.upload_bytes;
        // Under the outbound that carried them, not the application's latest.
        sum.proxied += r.proxied_bytes;
    }
    engine::sort_top_processes(rows);
    if (rows.size() > kTopRows) rows.resize(kTopRows);

    // A row without traffic, or with little, still shows a sliver of bar.
    const std::uint64_t largest = rows.empty() ? 1 : std::max<std::uint64_t>(engine::total_bytes(rows.front()), 1);
    for (auto& row : rows) {
        const std::uint64_t t = engine::total_bytes(row);
        const double percent =
            t == 0 ? 5.0 : std::clamp(static_cast<double>(t) / static_cast<double>(largest) * 100.0, 5.0, 100.0);
        sum.top.push_back({std::move(row), percent});
    }
    return sum;
}

// Members in ascending key order, as the dashboard has always received them.
void write_row(base::json::TextWriter& out, const TopRow& top) {
    const engine::AppTrafficSnapshot& row = top.traffic;
    const std::uint64_t total = engine::total_bytes(row);
    out.begin_object()
        .key("connections").value(row.flow_count)
        .key("is_proxy").value(row.proxied)
        .key("outbound").value(row.outbound)
        .key("percent").value(top.percent)
        .key("process").value(row.name)
        .key("rx_bytes").value(row.download_bytes)
        .key("rx_human").value(engine::format_bytes(row.download_bytes))
        .key("total_bytes").value(total)
        .key("total_human").value(engine::format_bytes(total))
        .key("tx_bytes").value(row.upload_bytes)
        .key("tx_human").value(engine::format_bytes(row.upload_bytes))
        .end_object();
}

}  // namespace

std::string traffic_stats_body(const std::vector<proto::FlowMeta>& live, const router::RuleEngine& rules,
                               const engine::ConnectionTracker& tracker,
                               const std::vector<engine::AppTrafficSnapshot>& apps,
                               const std::vector<std::uint64_t>& bars) {
    const TrafficSummary sum = summarize(app_records(live, rules, tracker, apps));
    base::json::TextWriter out;
    out.begin_object()
        .key("direct_total").value(engine::format_bytes(sum.direct()))
        .key("proxy_ratio").value(sum.proxy_ratio())
        .key("proxy_total").value(engine::format_bytes(sum.proxied))
        .key("sparkline").begin_array();
    for (std::uint64_t bar : bars) out.value(bar);
    out.end_array().key("top_processes").begin_array();
    for (const TopRow& row : sum.top) write_row(out, row);
    out.end_array()
        .key("total_all").value(engine::format_bytes(sum.total()))
        .key("total_download").value(engine::format_bytes(sum.download))
        .key("total_upload").value(engine::format_bytes(sum.upload))
        .end_object();
    return out.take();
}

std::vector<engine::AppTrafficSnapshot> live_app_traffic(const std::vector<proto::FlowMeta>& live,
                                                         const router::RuleEngine& rules,
                                                         const engine::ConnectionTracker& tracker) {
    std::vector<engine::AppTrafficSnapshot> apps;
    std::unordered_map<std::string, std::size_t> at;
    for (const auto& conn : live) {
        const std::string name = conn.process ? conn.process->name : kUnownedName;
        auto [it, fresh] = at.try_emplace(name, apps.size());
        if (fresh) {
            apps.emplace_back();
            apps.back().name = name;
        }
        engine::AppTrafficSnapshot& app = apps[it->second];
        ++app.flow_count;
        const base::SocketAddr remote = conn.target.is_socket() ? conn.target.socket() : base::SocketAddr();
        const auto captured = tracker.captured_flow(conn.source, remote);
        if (fresh) {
            app.outbound = captured ? captured->outbound : rules.route(conn).outbound;
            app.proxied = app.outbound != "direct";
        }
        if (!captured) continue;
        app.download_bytes += captured->download_bytes;
        app.upload_bytes += captured->upload_bytes;
        if (engine::is_proxied_outbound(captured->outbound))
            app.proxied_bytes += captured->download_bytes + captured->upload_bytes;
    }
    return apps;
}

RouteTask handle_traffic_stats(ApiState& state, const HttpRequest& request) {
    auto list = [&state, &request] {
        return visible_connections(state.sniffer->list_connections(), request.client, *state.accounts);
    };
    auto live = co_await base::run_blocking(*state.blocking, list);
    auto rules = state.rule_engine->load();
    const auto tracker = state.runtime->tracker();
    // The applications' totals count every account's traffic: another
    // account gets the statistics of its own connections open now.
    auto apps = request.client.owner ? tracker->app_snapshots() : live_app_traffic(live, *rules, *tracker);
    auto bars = state.hub->traffic_bars();
    co_return RouteOutcome::reply(ApiReply(traffic_stats_body(live, *rules, *tracker, apps, bars)));
}

}  // namespace corvanta::control
