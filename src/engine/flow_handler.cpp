#include "engine/flow_handler.hpp"

#include "base/blocking_pool.hpp"
#include "base/log.hpp"
#include "engine/connection_tracker.hpp"
#include "engine/counting_stream.hpp"
#include "platform/current_process.hpp"

namespace corvanta::engine {
namespace {

spdlog::logger& lg() {
    static auto& l = base::log::target("corvanta_core::engine");
    return l;
}

bool is_fake_range(const base::Ipv4Addr& a) {
    const auto& o = a.octets();
    return o[0] == 198 && (o[1] == 18 || o[1] == 19);
}

}  // namespace

proto::TargetAddr flow_target(const base::SocketAddr& remote, const FakeIpPool& pool, std::string& domain) {
    domain.clear();
    if (remote.ip.is_v4() && is_fake_range(remote.ip.v4())) {
        if (auto name = pool.lookup(remote.ip.v4())) {
            domain = *name;
            return proto::TargetAddr::domain(std::move(*name), remote.port);
        }
    }
    return proto::TargetAddr(remote);
}

asio::awaitable<void> handle_tcp_flow(netstack::TcpStream stream, base::SocketAddr local, base::SocketAddr remote,
                                      FlowContext context) {
    // The system table read blocks; it runs on the blocking pool, and the
    // decision waits for it before anything else.
    // The application's socket is matched by its address as well as its
    // port: our own upstream socket may hold the same port number.
    auto lookup = [sniffer = context.sniffer, connection = sniffer::SocketEnds{local, remote}] {
        return sniffer->lookup_by_local_port(connection);
    };
    std::optional<proto::ProcessInfo> owner = co_await base::run_blocking(base::blocking_pool(), lookup);
    if (owner && owner->pid == platform::current_process_id()) {
        // Our own outbound connection came back through the adapter: relaying
        // it would dial itself again without end.
        lg().warn("捕获到本进程自身发出的连接 (源 {} -> 目标 {})，为防止回环已关闭", local.to_string(),
                  remote.to_string());
        co_return;
    }

    std::string domain;
    proto::TargetAddr target = flow_target(remote, *context.fake_ip, domain);
    proto::FlowMeta flow{owner, local, target, proto::Transport::Tcp};

    router::RouteDecision decision = context.rule_engine->load()->route(flow);
    const std::string process_name = owner ? owner->name : "System";

    FlowRegistration reg = connection_tracker()->register_flow(local, remote, process_name, domain,
                                                               decision.rule_name, decision.outbound);
    std::unique_ptr<proxy::ProxyStream> counted = std::make_unique<CountingStream>(std::move(stream), std::move(reg.upload),
                                                    std::move(reg.download), std::move(reg.app));

    lg().info("[TUN] 捕获连接: 进程=[{}] (源 {}) -> 目标 [{}] | 命中规则: [{}] -> 转发: [{}]", process_name,
              local.to_string(), target.to_string(), decision.rule_name, decision.outbound);

    std::shared_ptr<const proxy::OutboundDispatcher> dispatcher = context.dispatcher->load();
    proxy::OutboundHandle outbound = dispatcher->get(decision.outbound);
    if (!outbound) {
        lg().warn("未找到对应出站策略: {}", decision.outbound);
        co_return;
    }
    auto result = co_await outbound->handle(std::move(counted), target);
    if (!result) lg().debug("转发出站流量结束或异常: {}", result.error().debug());
}

}  // namespace corvanta::engine
