/*
 * Turns configured rules into an ordered list and walks it for each flow until one rule matches.
 * Both routing methods use the same order and default; the one without a process stops early where
 * an application rule might decide.
 */
#include "router/rule_engine.hpp"

#include "base/log_text.hpp"
#include "base/logger_of.hpp"
#include "router/text_forms.hpp"

namespace corvanta::router {
namespace {

constexpr auto lg = &base::log::logger_of<"corvanta_router::engine">;

// The text goes to the log as one argument, so a missing process needs a printable form too.
std::string process_text(const std::optional<proto::ProcessInfo>& process) {
    if (!process) return "None";
    return "Some(" + debug_quoted(process->name) + ")";
}

}  // namespace

std::string default_outbound_tag(const std::vector<proto::OutboundConfig>& outbounds) {
    return outbounds.empty() ? std::string("direct") : outbounds.front().tag;
}

base::Result<std::shared_ptr<const RuleEngine>> RuleEngine::for_config(const proto::CorvantaConfig& config) {
    return create(config.rules, default_outbound_tag(config.outbounds));
}

base::Result<std::shared_ptr<const RuleEngine>> RuleEngine::create(const std::vector<proto::RuleConfig>& rules,
                                                                  std::string default_outbound) {
    std::vector<CompiledRule> compiled;
    compiled.reserve(rules.size());
    // Order is kept because the first match wins.
    for (const auto& rule : rules) compiled.push_back(CompiledRule::compile(rule));
    // The constructor is private, which std::make_shared could not reach.
    return std::shared_ptr<const RuleEngine>(new RuleEngine(std::move(compiled), std::move(default_outbound)));
}

RouteDecision RuleEngine::route(const proto::FlowMeta& flow) const {
    // Built once per flow and shared by every rule tested.
    FlowTexts texts(flow);
    for (const auto& rule : rules_) {
        if (!rule.matches(texts)) continue;
        // The level test spares building the process and target texts when debug records are off.
        if (lg().should_log(spdlog::level::debug)) {
            lg().debug("流命中规则 [{}] -> 出站: {} (进程: {}, 目标: {})", base::loggable(rule.name),
                       base::loggable(rule.outbound), process_text(flow.process),
                       base::loggable(flow.target.to_string()));
        }
        return {rule.name, rule.outbound};
    }
    lg().trace("流未命中任何规则，使用默认出站: {}", base::loggable(default_outbound_));
    return {"Default", default_outbound_};
}

std::optional<RouteDecision> RuleEngine::route_without_process(const proto::FlowMeta& flow) const {
    FlowTexts texts(flow);
    for (const auto& rule : rules_) {
        // Skipped rules are passed over before the application test, so one that names
        // applications does not force a wait for the owner.
        if (rule.skipped) continue;
        // Gives up even if another criterion of this rule would rule the flow out, since those are
        // not examined here.
        if (rule.applications) return std::nullopt;
        if (rule.matches(texts)) return RouteDecision{rule.name, rule.outbound};
    }
    return RouteDecision{"Default", default_outbound_};
}

}  // namespace corvanta::router
