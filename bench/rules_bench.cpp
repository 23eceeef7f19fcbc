// Cost of deciding one flow against rule lists of 10, 100 and 1,000 rules.
//
// The rules mix the four criteria the way real lists do (applications by name
// and wildcard, domain suffixes, networks, ports). "NoMatch" flows pass no
// rule, so every rule is scanned: the worst case a flow can meet. "Mixed"
// flows cycle through domain and address targets with and without owners and
// hit rules spread over the list.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "router/rule_engine.hpp"

namespace {

using corvanta::base::SocketAddr;
using corvanta::proto::FlowMeta;
using corvanta::proto::ProcessInfo;
using corvanta::proto::RuleConfig;
using corvanta::proto::TargetAddr;
using corvanta::router::RuleEngine;
using Strings = std::vector<std::string>;

RuleConfig make_rule(int i) {
    RuleConfig r;
    r.name = "规则 " + std::to_string(i);
    r.outbound = i % 3 == 0 ? "proxy" : "direct";
    switch (i % 4) {
        case 0:
            r.applications = Strings{"App" + std::to_string(i) + ".exe; Tool" + std::to_string(i) + ".exe"};
            break;
        case 1:
            r.domains = Strings{"*.site" + std::to_string(i) + ".example", "cdn" + std::to_string(i) + ".example"};
            break;
        case 2:
            // The second octet wraps at 256, so rule 258 names the same IPv4 network as rule 2,
            // while the IPv6 networks stay distinct.
            r.target_ips = Strings{"10." + std::to_string(i % 256) + ".0.0/16", "2001:db8:" + std::to_string(i) + "::/48"};
            r.ports = Strings{"443", "8000-8100"};
            break;
        default:
            r.applications = Strings{"*helper" + std::to_string(i) + "*"};
            r.ports = Strings{std::to_string(1000 + i)};
            break;
    }
    return r;
}

// Rule i sits at position i of the list; BM_RouteMixed counts on that to spread its hits.
std::shared_ptr<const RuleEngine> make_engine(int count) {
    std::vector<RuleConfig> rules;
    for (int i = 0; i < count; ++i) rules.push_back(make_rule(i));
    return *RuleEngine::create(rules, "direct");
}

// An empty owner stands for a flow whose process is not known. The source is the same for all
// flows, so it makes no difference between them.
FlowMeta flow(std::optional<ProcessInfo> owner, TargetAddr target) {
    FlowMeta f;
    f.process = std::move(owner);
    f.source = *SocketAddr::parse("10.255.0.2:50000");
    f.target = std::move(target);
    return f;
}

ProcessInfo process(std::string name, std::string path) {
    ProcessInfo p;
    p.name = std::move(name);
    p.path = std::filesystem::path(std::move(path));
    p.pid = 1234;
    return p;
}

void BM_RouteNoMatch(benchmark::State& state) {
    auto engine = make_engine(int(state.range(0)));
    std::vector<FlowMeta> flows = {
        flow(process("Unlisted.exe", "C:\\Program Files\\Unlisted\\Unlisted.exe"), TargetAddr::domain("www.other.example", 443)),
        flow(process("Unlisted.exe", "C:\\Program Files\\Unlisted\\Unlisted.exe"), *SocketAddr::parse("203.0.113.9:443")),
    };
    std::size_t i = 0;
    for (auto _ : state) {
        auto decision = engine->route(flows[i++ % flows.size()]);
        // Keeps the compiler from dropping a decision that nothing reads.
        benchmark::DoNotOptimize(decision);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RouteMixed(benchmark::State& state) {
    int count = int(state.range(0));
    auto engine = make_engine(count);
    std::vector<FlowMeta> flows;
    for (int k = 0; k < 16; ++k) {
        // Spaces the sixteen flows evenly over the list. Each case then rounds i down to a
        // multiple of 4 and adds the offset of the rule kind it wants: with 100 rules, k = 5 gives
        // i = 31, hence 28 + 1 = 29 and the target img.site29.example.
        int i = (count * k) / 16;
        switch (k % 4) {
            case 0:
                // Upper case where the rule has App and .exe, so a hit depends on names being
                // compared without regard to case.
                flows.push_back(flow(process("APP" + std::to_string(i - i % 4) + ".EXE", "C:\\Apps\\app.exe"),
                                     *SocketAddr::parse("198.51.100.7:443")));
                break;
            case 1:
                flows.push_back(flow(process("browser.exe", "C:\\Browser\\browser.exe"),
                                     TargetAddr::domain("img.site" + std::to_string(i - i % 4 + 1) + ".example", 443)));
                break;
            case 2:
                flows.push_back(flow(std::nullopt, *SocketAddr::parse("10." + std::to_string((i - i % 4 + 2) % 256) + ".3.4:8080")));
                break;
            default:
                // Fits none of the rules, so a quarter of the mix goes through the list without a
                // hit.
                flows.push_back(flow(process("nobody", "/usr/bin/nobody"), TargetAddr::domain("unknown.example", 80)));
                break;
        }
    }
    std::size_t i = 0;
    for (auto _ : state) {
        auto decision = engine->route(flows[i++ % flows.size()]);
        benchmark::DoNotOptimize(decision);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RouteNoMatch)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_RouteMixed)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
