#include "engine/engine.hpp"

#include "base/log.hpp"
#include "proxy/dispatcher.hpp"

namespace corvanta::engine {

base::Result<std::shared_ptr<const router::RuleEngine>> Engine::compile_rules(const proto::CorvantaConfig& config) {
    std::string default_tag = config.outbounds.empty() ? "direct" : config.outbounds.front().tag;
    return router::RuleEngine::create(config.rules, std::move(default_tag));
}

base::Result<Engine> Engine::from_config(proto::CorvantaConfig config) {
    auto rules = compile_rules(config);
    if (!rules) return std::move(rules).error();
    auto handle = std::make_shared<base::SnapshotSlot<router::RuleEngine>>(std::move(*rules));
    return create(std::move(config), std::move(handle));
}

base::Result<Engine> Engine::create(proto::CorvantaConfig config, RuleEngineHandle rule_engine,
                                    std::shared_ptr<sniffer::ProcessSniffer> sniffer) {
    base::log::target("corvanta_core::engine").info("初始化 Corvanta 核心引擎 (支持动态规则与出站节点热重载)...");
    if (!sniffer) sniffer = sniffer::create_sniffer();
    auto slot = dispatcher_slot(config);
    // Replacing the snapshot never waits, so building an engine cannot be
    // held up by a hot update in progress.
    slot->store(std::make_shared<const proxy::OutboundDispatcher>(config.outbounds));
    return Engine(std::move(config), std::move(sniffer), std::move(rule_engine), std::move(slot));
}

router::RouteDecision Engine::route(const proto::FlowMeta& flow) const {
    return rule_engine_->load()->route(flow);
}

}  // namespace corvanta::engine
