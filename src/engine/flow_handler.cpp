#include "engine/flow_handler.hpp"

#include <asio/this_coro.hpp>

#include "base/blocking_pool.hpp"
#include "base/log_limit.hpp"
#include "base/log_text.hpp"
#include "base/service_constants.hpp"
#include "engine/connection_tracker.hpp"
#include "engine/counting_stream.hpp"
#include "engine/engine_log.hpp"
#include "engine/flow_admission.hpp"
#include "engine/flow_owner.hpp"
#include "engine/local_proxy_listeners.hpp"
#include "proxy/block_outbound.hpp"
#include "proxy/direct_outbound.hpp"

namespace corvanta::engine {

proto::TargetAddr flow_target(const base::SocketAddr& remote, FakeIpPool& pool, std::string& domain,
                              FakeIpHold& hold) {
    domain.clear();
    hold = {};
    if (base::in_fake_ip_range(remote.ip)) {
        if (auto held = pool.lookup_and_hold(remote.ip.v4())) {
            domain = held->domain;
            hold = std::move(held->hold);
            return proto::TargetAddr::domain(std::move(held->domain), remote.port);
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
    // The owner is still being looked up while the outbound connects.
    std::shared_ptr<LateOwner> late;
};

// What a flow starts from, in one allocation that the decision consumes.
struct FlowStart {
    netstack::TcpStream stream;
    base::SocketAddr local;
    base::SocketAddr remote;
    FlowContext context;
    // The fake address the flow dialled, held while its stream lives.
    FakeIpHold destination;
    FlowDescriptors descriptors;
};

// Whether the flow is the own upstream connection of the proxy of one of the
// local proxy outbounds of `dispatcher` (LocalProxyListeners). Asked only
// while such an outbound is configured, on the blocking pool.
asio::awaitable<bool> is_local_proxy_upstream(const FlowContext& context, const proxy::OutboundDispatcher& dispatcher,
                                              const sniffer::SocketEnds& connection,
                                              const std::optional<proto::ProcessInfo>& owner) {
    const std::vector<proxy::LocalProxy>& proxies = dispatcher.local_proxies();
    if (!owner || proxies.empty() || !context.local_proxies) co_return false;
    auto ask = [listeners = context.local_proxies, connection, proxies] {
        return listeners->carries_upstream(connection, proxies);
    };
    co_return co_await base::run_blocking(*context.blocking, ask);
}

// relays_for_others, for a flow that connects before its owner is known
// (everything by value: it runs after the decision has returned).
asio::awaitable<bool> is_relayed(FlowContext context, std::shared_ptr<const proxy::OutboundDispatcher> dispatcher,
                                 sniffer::SocketEnds connection, std::optional<proto::ProcessInfo> owner) {
    const bool upstream = co_await is_local_proxy_upstream(context, *dispatcher, connection, owner);
    co_return relays_for_others(owner, upstream);
}

// Charges the flow's share, if any: a flow that a relay carries for others
// to the relays (replaced, when their share is full, by way of `replaced`),
// any other to its owner. False when it may not go on.
bool charged(FlowDescriptors& descriptors, const std::optional<proto::ProcessInfo>& owner, bool relayed,
             std::function<void()> replaced) {
    if (!descriptors) return true;
    return relayed ? charge_relayed_flow(*descriptors, std::move(replaced))
                   : charge_captured_flow(*descriptors, owner);
}

// When the rules do not need the owner, the flow connects at once and learns
// its owner meanwhile. Nothing when the flow
// must wait for its owner: the rules name applications, there is no
// outbound (which the usual path reports), the outbound blocks, which
// has no connection to make meanwhile and would close the application's
// at once, before the lookup could find its socket, or the outbound is a
// proxy while a proxy on this computer is configured (the flow may be that
// proxy's own).
std::optional<DecidedFlow> decide_before_owner(FlowStart& start, const asio::any_io_executor& strand,
                                               CapturedFlow& flow) {
    FlowContext& context = start.context;
    const proto::FlowMeta meta{std::nullopt, start.local, flow.target, proto::Transport::Tcp};
    std::optional<router::RouteDecision> decision = context.rule_engine->load()->route_without_process(meta);
    if (!decision) return std::nullopt;
    DecidedFlow out;
    out.dispatcher = context.dispatcher->load();
    out.outbound = out.dispatcher->get(decision->outbound);
    if (!out.outbound || dynamic_cast<const proxy::BlockOutbound*>(out.outbound.get()) != nullptr)
        return std::nullopt;
    // Through a proxy, a local proxy's own upstream connection would come
    // back to that proxy: only the owner tells, so such a flow waits for it.
    // (Sent direct by the rules, it goes where it must anyway.)
    if (!out.dispatcher->local_proxies().empty() &&
        dynamic_cast<const proxy::DirectOutbound*>(out.outbound.get()) == nullptr)
        return std::nullopt;
    flow.carried_by = out.dispatcher->resolved_tag(decision->outbound);
    flow.decision = std::move(*decision);
    out.target = flow.target;
    // Sent direct, a local proxy's own upstream connection goes where it
    // must anyway, but it is still a relay's, and charged so.
    LateOwner::RelayTest relays = [context, dispatcher = out.dispatcher,
                                   connection = sniffer::SocketEnds{start.local, start.remote}](
                                      const std::optional<proto::ProcessInfo>& owner) {
        return is_relayed(context, dispatcher, connection, owner);
    };
    out.late = LateOwner::start(strand, context.sniffer, context.tracker, context.blocking, std::move(flow),
                                LateOwner::Closers{start.stream.closer(kOwnConnectionMessage),
                                                   start.stream.closer(kOverBudgetMessage, true),
                                                   start.stream.closer(kRelayReplacedMessage, true)},
                                std::move(relays));
    auto counted = std::make_unique<CountingStream>(std::move(start.stream), out.late);
    counted->keep(std::move(start.destination));
    counted->keep(std::move(start.descriptors));
    out.counted = std::move(counted);
    return out;
}

asio::awaitable<DecidedFlow> decide_flow(FlowStart& start) {
    netstack::TcpStream& stream = start.stream;
    const base::SocketAddr& local = start.local;
    const base::SocketAddr& remote = start.remote;
    FlowContext& context = start.context;
    CapturedFlow flow{local, remote, {}, proto::TargetAddr(remote), {}, std::nullopt};
    flow.target = flow_target(remote, *context.fake_ip, flow.domain, start.destination);
    // When the rules can do without the owner, the flow connects first and
    // the owner is looked up while it does, so that the lookup adds nothing
    // to the time to connect.
    const asio::any_io_executor strand = co_await asio::this_coro::executor;
    if (auto early = decide_before_owner(start, strand, flow)) co_return std::move(*early);
    // The application's socket is matched by its address as well as its
    // port: our own upstream socket may hold the same port number. Usually
    // one quick question to the kernel tells the owner; when a system table
    // read or a walk over processes is needed, that blocks and runs on the
    // blocking pool.
    const sniffer::SocketEnds connection{local, remote};
    std::optional<proto::ProcessInfo> owner;
    if (auto quick = context.sniffer->quick_lookup(connection)) {
        owner = std::move(*quick);
    } else {
        auto lookup = [sniffer = context.sniffer, connection] { return sniffer->lookup_by_local_port(connection); };
        owner = co_await base::run_blocking(*context.blocking, lookup);
    }
    if (is_own_connection(owner, local, remote)) co_return DecidedFlow{};
    DecidedFlow out;
    out.dispatcher = context.dispatcher->load();
    const bool upstream = co_await is_local_proxy_upstream(context, *out.dispatcher, connection, owner);
    // An owner that may hold no more connections is refused before its
    // flow opens anything.
    if (!charged(start.descriptors, owner, relays_for_others(owner, upstream),
                 stream.closer(kRelayReplacedMessage, true))) {
        stream.abort();
        co_return DecidedFlow{};
    }
    if (upstream) {
        flow.decision = router::RouteDecision{kLocalProxyUpstreamRule, "direct"};
        flow.carried_by = "direct";
        out.outbound = out.dispatcher->direct();
    } else {
        const proto::FlowMeta meta{owner, local, flow.target, proto::Transport::Tcp};
        flow.decision = context.rule_engine->load()->route(meta);
        out.outbound = out.dispatcher->get(flow.decision.outbound);
        flow.carried_by = out.dispatcher->resolved_tag(flow.decision.outbound);
    }
    FlowRegistration reg = record_captured_flow(*context.tracker, owner, flow);
    auto counted = std::make_unique<CountingStream>(std::move(stream), std::move(reg));
    counted->keep(std::move(start.destination));
    counted->keep(std::move(start.descriptors));
    out.counted = std::move(counted);
    if (!out.outbound) {
        static base::log::LogLimit lines;
        lines.warn(lg(), "未找到对应出站策略: {}", base::loggable(flow.decision.outbound));
        co_return DecidedFlow{};
    }
    out.target = std::move(flow.target);
    co_return out;
}

// The flow's task: it decides, connects and ends, the relay then running by
// itself, so that an idle connection holds no frame of it.
asio::awaitable<void> run_flow(std::unique_ptr<FlowStart> start) {
    DecidedFlow flow = co_await decide_flow(*start);
    // The upstream socket's share of the budget went with the stream, which
    // the outbound keeps until that socket is closed.
    start.reset();
    if (!flow.outbound) co_return;
    // (A flow found to be our own ends with an error that says so already.)
    // Only the verdict is kept, not the lookup's whole record, which its
    // stream lets go once the owner is known.
    std::shared_ptr<const std::atomic<bool>> ended_own = flow.late ? flow.late->ended() : nullptr;
    flow.late.reset();
    proxy::Outbound::Finished finished = [ended_own = std::move(ended_own)](base::Result<void> result) {
        if (!result && !(ended_own && ended_own->load()))
            lg().debug("转发出站流量结束或异常: {}", result.error().debug());
    };
    co_await flow.outbound->start(std::move(flow.counted), *flow.target, std::move(finished));
}

}  // namespace

asio::awaitable<void> handle_tcp_flow(netstack::TcpStream stream, base::SocketAddr local, base::SocketAddr remote,
                                      FlowContext context, FlowDescriptors descriptors) {
    return run_flow(std::make_unique<FlowStart>(
        FlowStart{std::move(stream), local, remote, std::move(context), {}, std::move(descriptors)}));
}

}  // namespace corvanta::engine
