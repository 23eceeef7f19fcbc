#include "control/routes/traffic_routes.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/blocking_pool.hpp"
#include "base/json_writer.hpp"
#include "base/snapshot_slot.hpp"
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

struct AppRecord {
    std::uint64_t download = 0;
    std::uint64_t upload = 0;
    std::uint64_t connections = 0;
    bool proxied = false;
    std::string outbound;
};

struct LiveGroup {
    std::uint64_t count = 0;
    bool proxied = false;
    std::string outbound;
};

using AppRecords = std::unordered_map<std::string, AppRecord>;

// Every application's counters from the tracker, with the connection count,
// proxy flag and outbound of those the live routing sees.
AppRecords app_records(const std::vector<proto::FlowMeta>& live, const router::RuleEngine& rules,
                       const std::vector<engine::AppTrafficSnapshot>& apps) {
    AppRecords records;
    for (const auto& a : apps) records[a.name] = {a.download_bytes, a.upload_bytes, a.flow_count, a.proxied, a.outbound};

    // The live routing decides for every application it sees; here "block"
    // counts as proxied, as everything but "direct" does.
    std::unordered_map<std::string, LiveGroup> groups;
    std::vector<std::string> group_order;
    for (const auto& conn : live) {
        const std::string name = conn.process ? conn.process->name : kUnownedName;
        auto decision = rules.route(conn);
        auto [it, fresh] = groups.try_emplace(name);
        if (fresh) {
            it->second.proxied = decision.outbound != "direct";
            it->second.outbound = std::move(decision.outbound);
            group_order.push_back(name);
        }
        ++it->second.count;
    }
    for (const auto& name : group_order) {
        const LiveGroup& g = groups[name];
        auto [it, fresh] = records.try_emplace(name);
        AppRecord& r = it->second;
        r.connections = fresh ? g.count : std::max(r.connections, g.count);
        r.proxied = g.proxied;
        r.outbound = g.outbound;
    }
    return records;
}

nlohmann::json app_row(const std::string& name, const AppRecord& r) {
    const std::uint64_t total = r.download + r.upload;
    nlohmann::json row = nlohmann::json::object();
    row["connections"] = r.connections;
    row["is_proxy"] = r.proxied;
    row["outbound"] = r.outbound;
    row["process"] = name;
    row["rx_bytes"] = r.download;
    row["rx_human"] = engine::format_bytes(r.download);
    row["total_bytes"] = total;
    row["total_human"] = engine::format_bytes(total);
    row["tx_bytes"] = r.upload;
    row["tx_human"] = engine::format_bytes(r.upload);
    return row;
}

}  // namespace

std::string traffic_stats_body(const std::vector<proto::FlowMeta>& live, const router::RuleEngine& rules,
                               const std::vector<engine::AppTrafficSnapshot>& apps,
                               const std::vector<std::uint64_t>& bars) {
    const AppRecords records = app_records(live, rules, apps);
    std::vector<nlohmann::json> rows;
    rows.reserve(records.size());
    std::uint64_t download_total = 0, upload_total = 0, proxied_total = 0;
    for (const auto& [name, r] : records) {
        rows.push_back(app_row(name, r));
        download_total += r.download;
        upload_total += r.upload;
        if (r.proxied) proxied_total += r.download + r.upload;
    }
    const std::uint64_t total = download_total + upload_total;
    engine::sort_top_processes(rows);

    const std::uint64_t base_total = rows.empty() ? 1 : std::max<std::uint64_t>(rows.front()["total_bytes"].get<std::uint64_t>(), 1);
    for (auto& row : rows) {
        const auto t = row["total_bytes"].get<std::uint64_t>();
        row["percent"] = t == 0 ? 5.0
                                : std::clamp(static_cast<double>(t) / static_cast<double>(base_total) * 100.0, 5.0,
                                             100.0);
    }
    const double ratio =
        total == 0 ? 0.0
                   : std::round(static_cast<double>(proxied_total) / static_cast<double>(total) * 1000.0) / 10.0;
    if (rows.size() > kTopRows) rows.resize(kTopRows);

    nlohmann::json stats = nlohmann::json::object();
    stats["direct_total"] = engine::format_bytes(total > proxied_total ? total - proxied_total : 0);
    stats["proxy_ratio"] = ratio;
    stats["proxy_total"] = engine::format_bytes(proxied_total);
    stats["sparkline"] = bars;
    stats["top_processes"] = std::move(rows);
    stats["total_all"] = engine::format_bytes(total);
    stats["total_download"] = engine::format_bytes(download_total);
    stats["total_upload"] = engine::format_bytes(upload_total);
    return base::json::dump(stats);
}

RouteTask handle_traffic_stats(ApiState& state, const HttpRequest&) {
    auto list = [&state] { return state.sniffer->list_connections(); };
    auto live = co_await base::run_blocking(*state.blocking, list);
    auto rules = state.rule_engine->load();
    auto apps = state.runtime->tracker()->app_snapshots();
    auto bars = state.hub->traffic_bars();
    co_return RouteOutcome::reply(ApiReply(traffic_stats_body(live, *rules, apps, bars)));
}

}  // namespace corvanta::control
