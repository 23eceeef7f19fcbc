#include "control/routes/flow_routes.hpp"

#include <algorithm>
#include <optional>

#include "base/async_rwlock.hpp"
#include "base/blocking_pool.hpp"
#include "base/json_text.hpp"
#include "base/unicode.hpp"
#include "base/snapshot_slot.hpp"
#include "control/server/http_framing.hpp"
#include "control/server/http_replies.hpp"
#include "control/server/query_param.hpp"
#include "control/routes/visible_connections.hpp"
#include "control/state/api_state.hpp"
#include "control/state/config_store.hpp"
#include "engine/connection_tracker.hpp"
#include "engine/fake_ip_pool.hpp"
#include "engine/flow_record.hpp"
#include "engine/runtime.hpp"
#include "health/agent_hub.hpp"
#include "platform/path_text.hpp"
#include "proto/config.hpp"
#include "proto/model.hpp"
#include "proxy/dispatcher.hpp"
#include "router/entry_values.hpp"
#include "router/rule_engine.hpp"
#include "sniffer/process_sniffer.hpp"

namespace corvanta::control {
namespace {

// Connections without a known owner.
constexpr const char* kUnownedName = "系统/其他";
// Where a process's rule is asked for: a TCP connection from this source to
// this placeholder host on 443.
constexpr const char* kProbeSource = "127.0.0.1:10000";
constexpr const char* kProbeHost = "process-rule-check.corvanta.invalid";
constexpr const char* kOfflinePath = "<离线预设规则>";

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::string name;
    std::string path;
    bool is_proxy = false;
    std::string rule_name;
    std::string outbound;
    std::optional<std::string> assigned_outbound;
    bool is_running = false;
    // What `outbound` really stands for: the tag of the outbound that would
    // carry the process's connections, null when none would; and whether
    // that one blocks them.
    std::optional<std::string> real_outbound;
    bool blocked = false;
};

constexpr auto json_record(base::json::Tag<ProcessEntry>) {
    namespace j = base::json;
    using E = ProcessEntry;
    return j::record<E>("ProcessEntry", j::field<&E::pid>("pid"), j::field<&E::name>("name"),
                        j::field<&E::path>("path"), j::field<&E::is_proxy>("is_proxy"),
                        j::field<&E::rule_name>("rule_name"), j::field<&E::outbound>("outbound"),
                        j::field<&E::assigned_outbound>("assigned_outbound"), j::field<&E::is_running>("is_running"),
                        j::field<&E::real_outbound>("real_outbound"), j::field<&E::blocked>("blocked"));
}

// Where the connections of an entry whose outbound is `outbound` really go.
void set_real_outbound(ProcessEntry& entry, const proxy::OutboundDispatcher& outbounds) {
    entry.real_outbound = outbounds.resolved_tag(entry.outbound);
    entry.blocked = outbounds.blocks(entry.outbound);
}

bool ascii_iequal(std::string_view a, std::string_view b) { return base::ascii_lowercase(a) == base::ascii_lowercase(b); }

std::string path_text(const std::optional<proto::ProcessInfo>& process) {
    if (!process || !process->path) return "";
    return platform::path_to_utf8_lossy(*process->path);
}

// The first rule whose applications name the process: its outbound. An
// entry names each of its ";" pieces, as the rules read it. Skipped rules
// name nothing, as in the engine.
std::optional<std::string> assigned_outbound(std::string_view process_name,
                                             const std::vector<proto::RuleConfig>& configured) {
    for (const auto& rule : configured) {
        if (!rule.applications || rule.skipped()) continue;
        for (const auto& entry : *rule.applications)
            for (auto app : router::entry_values(entry))
                if (assigned_app_matches(process_name, app)) return rule.outbound;
    }
    return std::nullopt;
}

// Whether a rule application is already listed: a name equal ignoring ASCII
// case, or msedge.exe listed for an edge.exe entry (not the other way).
bool already_listed(const std::vector<ProcessEntry>& entries, std::string_view app) {
    const bool edge = ascii_iequal(app, "edge.exe");
    return std::any_of(entries.begin(), entries.end(), [&](const ProcessEntry& e) {
        return ascii_iequal(e.name, app) || (edge && ascii_iequal(e.name, "msedge.exe"));
    });
}

}  // namespace

std::string flow_list_body(const std::vector<proto::FlowMeta>& live, const router::RuleEngine& rules,
                           engine::ConnectionTracker& tracker, const engine::FakeIpPool& pool) {
    // Every connection is routed and observed, but only the listed ones are
    // written out: the list is ordered on its keys alone, so that a long
    // table costs little more than its routing.
    std::vector<engine::FlowOrderKey> keys;
    std::vector<engine::FlowObservation> observed;
    keys.reserve(live.size());
    observed.reserve(live.size());
    for (const auto& conn : live) {
        const std::string process = conn.process ? conn.process->name : kUnownedName;
        // A fake address stands for its domain: the rules see the domain,
        // while the listed and recorded address stays the one connected to.
        std::string domain;
        std::optional<std::string> fake;
        if (conn.target.is_socket() && conn.target.socket().ip.is_v4()) fake = pool.lookup(conn.target.socket().ip.v4());
        router::RouteDecision decision;
        if (fake) {
            domain = *fake;
            proto::FlowMeta routed = conn;
            routed.target = proto::TargetAddr::domain(*fake, conn.target.port());
            decision = rules.route(routed);
        } else {
            domain = conn.target.is_socket() ? conn.target.socket().ip.to_string() : conn.target.domain().host;
            decision = rules.route(conn);
        }

        const base::SocketAddr remote = conn.target.is_socket() ? conn.target.socket() : base::SocketAddr();
        // A captured connection shows what the engine gave it, not what the
        // rules would give it now.
        auto seen = tracker.observe(conn.source, remote, process, domain, decision.rule_name, decision.outbound);
        keys.push_back(engine::order_key(seen.outbound, seen.upload_bytes, seen.download_bytes));
        observed.push_back(std::move(seen));
    }
    std::vector<engine::FlowRecord> records;
    for (const std::size_t i : engine::list_order(keys, kMaxListedFlows)) {
        const proto::FlowMeta& conn = live[i];
        engine::FlowObservation& seen = observed[i];
        engine::FlowRecord r;
        r.id = i + 1;
        r.pid = conn.process ? conn.process->pid : 0;
        r.process = conn.process ? conn.process->name : kUnownedName;
        r.path = path_text(conn.process);
        r.local_addr = conn.source.to_string();
        r.remote_addr = conn.target.to_string();
        r.domain = std::move(seen.domain);
        r.rule_name = std::move(seen.rule_name);
        r.outbound = std::move(seen.outbound);
        r.protocol = proto::to_string(conn.transport);
        r.state = "ESTABLISHED";
        r.duration_secs = seen.duration_secs;
        r.upload_bytes = seen.upload_bytes;
        r.download_bytes = seen.download_bytes;
        r.real_outbound = std::move(seen.carried_by);
        records.push_back(std::move(r));
    }
    return engine::flow_records_json(records);
}

bool assigned_app_matches(std::string_view process_name, std::string_view entry) {
    const std::string n = base::ascii_lowercase(process_name);
    const std::string a = base::ascii_lowercase(entry);
    if (n == a) return true;
    auto strip = [](std::string_view s) { return s.ends_with(".exe") ? s.substr(0, s.size() - 4) : s; };
    if (strip(n) == strip(a)) return true;
    if ((n == "msedge.exe" && a == "edge.exe") || (n == "edge.exe" && a == "msedge.exe")) return true;
    std::string bare = a;
    std::erase(bare, '*');
    return !bare.empty() && n.find(bare) != std::string::npos;
}

std::string process_list_body(const std::vector<proto::ProcessInfo>& processes, const router::RuleEngine& rules,
                              const std::vector<proto::RuleConfig>& configured,
                              const proxy::OutboundDispatcher& outbounds) {
    const auto source = base::SocketAddr::parse(kProbeSource);
    std::vector<ProcessEntry> entries;
    entries.reserve(processes.size());
    for (const auto& p : processes) {
        proto::FlowMeta flow{p, source.value_or(base::SocketAddr()), proto::TargetAddr::domain(kProbeHost, 443),
                             proto::Transport::Tcp};
        auto decision = rules.route(flow);
        ProcessEntry e;
        e.pid = p.pid;
        e.name = p.name;
        e.path = p.path ? platform::path_to_utf8_lossy(*p.path) : "";
        e.is_proxy = decision.outbound != "direct";
        e.rule_name = std::move(decision.rule_name);
        e.outbound = std::move(decision.outbound);
        e.assigned_outbound = assigned_outbound(p.name, configured);
        e.is_running = true;
        set_real_outbound(e, outbounds);
        entries.push_back(std::move(e));
    }
    for (const auto& rule : configured) {
        if (!rule.applications || rule.skipped()) continue;
        std::vector<std::string_view> apps;
        for (const auto& entry : *rule.applications)
            for (auto app : router::entry_values(entry)) apps.push_back(app);
        for (auto app : apps) {
            if (already_listed(entries, app)) continue;
            ProcessEntry e;
            e.name = std::string(app);
            e.path = kOfflinePath;
            e.is_proxy = rule.outbound != "direct";
            e.rule_name = rule.name;
            e.outbound = rule.outbound;
            e.assigned_outbound = rule.outbound;
            set_real_outbound(e, outbounds);
            entries.push_back(std::move(e));
        }
    }
    return base::json::text(entries);
}

RouteTask handle_flows(ApiState& state, const HttpRequest& request) {
    auto list = [&state, &request] {
        return visible_connections(state.sniffer->list_connections(), request.client, *state.accounts);
    };
    auto live = co_await base::run_blocking(*state.blocking, list);
    auto rules = state.rule_engine->load();
    co_return RouteOutcome::reply(
        ApiReply(flow_list_body(live, *rules, *state.runtime->tracker(), *state.runtime->fake_ip())));
}

RouteTask handle_processes(ApiState& state, const HttpRequest& request) {
    const std::string node = query_param(request.path, "node").value_or(health::kLocalNodeId);
    auto list = [&state, &node] { return state.hub->list_processes(node); };
    auto processes = co_await base::run_blocking(*state.blocking, list);
    // The configuration first, then the rules: the order of the routes that
    // change both.
    auto config = co_await state.config->config.read();
    auto rules = state.rule_engine->load();
    // The outbounds as the configuration gives them, which the engine goes
    // by once it has taken the configuration up. Only its table is read; no
    // flow goes out by it, so it needs no path.
    const proxy::OutboundDispatcher outbounds(config->outbounds, nullptr);
    co_return RouteOutcome::reply(ApiReply(process_list_body(processes, *rules, config->rules, outbounds)));
}

}  // namespace corvanta::control
