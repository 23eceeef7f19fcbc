#include "engine/flow_handler.hpp"

#include "base/blocking_pool.hpp"
#include "base/log.hpp"
#include "engine/connection_tracker.hpp"
#include "engine/counting_stream.hpp"
#include "platform/current_process.hpp"
#include "proxy/fake_range.hpp"

namespace corvanta::engine {
namespace {

spdlog::logger& lg() {
    static auto& l = base::log::target("corvanta_core::engine");
    return l;
}

}  // namespace

proto::TargetAddr flow_target(const base::SocketAddr& remote, const FakeIpPool& pool, std::string& domain) {
    domain.clear();
    if (proxy::is_fake_ip(remote.ip)) {
        if (auto name = pool.lookup(remote.ip.v4())) {
            domain = *name;
            return proto::TargetAddr::domain(std::move(*name), remote.port);
        }
    }
    return proto::TargetAddr(remote);
}

namespace {

// What a decided flow goes on with. The decision runs in a coroutine of its
// own, so that its records and strings (owner, rule, names) are gone while
// the flow relays: an idle connection holds only this.
struct DecidedFlow {
    std::unique_ptr<proxy::ProxyStream> counted;
    std::optional<proto::TargetAddr> target;
    std::shared_ptr<const proxy::OutboundDispatcher> dispatcher;
    proxy::OutboundHandle outbound;  // none: the flow ends here
};

// What a flow starts from, in one allocation that the decision consumes.
struct FlowStart {
    netstack::TcpStream stream;
    base::SocketAddr local;
    base::SocketAddr remote;
    FlowContext context;
};

asio::awaitable<DecidedFlow> decide_flow(FlowStart& start) {
    netstack::TcpStream& stream = start.stream;
    const base::SocketAddr& local = start.local;
    const base::SocketAddr& remote = start.remote;
    FlowContext& context = start.context;
    // The application's socket is matched by its address as well as its
    // port: our own upstream socket may hold the same port number. Usually
    // one quick question to the kernel tells the owner; when a system table
    // read or a walk over processes is needed, that blocks and runs on the
    // blocking pool, and the decision waits for it before anything else.
    const sniffer::SocketEnds connection{local, remote};
    std::optional<proto::ProcessInfo> owner;
    if (auto quick = context.sniffer->quick_lookup(connection)) {
        owner = std::move(*quick);
    } else {
        auto lookup = [sniffer = context.sniffer, connection] { return sniffer->lookup_by_local_port(connection); };
        owner = co_await base::run_blocking(base::blocking_pool(), lookup);
    }
    if (owner && owner->pid == platform::current_process_id()) {
        // Our own outbound connection came back through the adapter: relaying
        // it would dial itself again without end.
        lg().warn("捕获到本进程自身发出的连接 (源 {} -> 目标 {})，为防止回环已关闭", local.to_string(),
                  remote.to_string());
        co_return DecidedFlow{};
    }

    std::string domain;
    proto::TargetAddr target = flow_target(remote, *context.fake_ip, domain);
    proto::FlowMeta flow{owner, local, target, proto::Transport::Tcp};

    router::RouteDecision decision = context.rule_engine->load()->route(flow);
    const std::string process_name = owner ? owner->name : "System";

    FlowRegistration reg = context.tracker->register_flow(local, remote, process_name, domain, decision.rule_name,
                                                          decision.outbound);
    DecidedFlow out;
    out.counted = std::make_unique<CountingStream>(std::move(stream), std::move(reg.upload), std::move(reg.download),
                                                   std::move(reg.app));

    lg().info("[TUN] 捕获连接: 进程=[{}] (源 {}) -> 目标 [{}] | 命中规则: [{}] -> 转发: [{}]", process_name,
              local.to_string(), target.to_string(), decision.rule_name, decision.outbound);

    out.dispatcher = context.dispatcher->load();
    out.outbound = out.dispatcher->get(decision.outbound);
    if (!out.outbound) {
        lg().warn("未找到对应出站策略: {}", decision.outbound);
        co_return DecidedFlow{};
    }
    out.target = std::move(target);
    co_return out;
}

// The flow's task. Its frame lives as long as the connection: it holds only
// the start (released once decided) and what the relay needs.
asio::awaitable<void> run_flow(std::unique_ptr<FlowStart> start) {
    DecidedFlow flow = co_await decide_flow(*start);
    start.reset();
    if (!flow.outbound) co_return;
    auto result = co_await flow.outbound->handle(std::move(flow.counted), *flow.target);
    if (!result) lg().debug("转发出站流量结束或异常: {}", result.error().debug());
}

}  // namespace

asio::awaitable<void> handle_tcp_flow(netstack::TcpStream stream, base::SocketAddr local, base::SocketAddr remote,
                                      FlowContext context) {
    return run_flow(std::make_unique<FlowStart>(FlowStart{std::move(stream), local, remote, std::move(context)}));
}

}  // namespace corvanta::engine
