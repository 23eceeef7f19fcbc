#include "engine/engine.hpp"

#include "engine/engine_log.hpp"
#include "proxy/dispatcher.hpp"

namespace corvanta::engine {

base::Result<Engine> Engine::from_config(proto::CorvantaConfig config, std::shared_ptr<Runtime> runtime) {
    auto rules = router::RuleEngine::for_config(config);
    if (!rules) return std::move(rules).error();
    // (An engine given the control API's rules leaves this to the API, which
    // read them.)
    proxy::warn_stray_outbounds(config, "corvanta_core::engine");
    auto handle = std::make_shared<base::SnapshotSlot<router::RuleEngine>>(std::move(*rules));
    return create(std::move(config), std::move(handle), std::move(runtime));
}

base::Result<Engine> Engine::create(proto::CorvantaConfig config, router::RuleEngineHandle rule_engine,
                                    std::shared_ptr<Runtime> runtime,
                                    std::shared_ptr<sniffer::ProcessSniffer> sniffer) {
    lg().info("初始化 Corvanta 核心引擎 (支持动态规则与出站节点热重载)...");
    if (!sniffer) sniffer = sniffer::create_sniffer();
    // Replacing the snapshot never waits, so building an engine cannot be
    // held up by a hot update in progress.
    runtime->dispatcher()->store(
        std::make_shared<const proxy::OutboundDispatcher>(config.outbounds, runtime->direct()));
    return Engine(std::move(config), std::move(sniffer), std::move(rule_engine), std::move(runtime));
}

router::RouteDecision Engine::route(const proto::FlowMeta& flow) const {
    return rule_engine_->load()->route(flow);
}

}  // namespace corvanta::engine
