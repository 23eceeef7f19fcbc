// The rule engine: the compiled rules in configuration order and the default
// outbound tag. The first rule whose criteria all hold decides a flow.
//
// Immutable once built, so any number of threads evaluate one engine without
// locks. Owners hold it as std::shared_ptr<const RuleEngine> and replace the
// pointer whole when rules change; a flow keeps the decision it received.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "proto/config.hpp"
#include "router/compiled_rule.hpp"
#include "router/flow_router.hpp"
#include "router/rule_engine_handle.hpp"

namespace corvanta::router {

// The outbound of a flow that no rule decides: the first configured
// outbound's tag, "direct" when there is none.
std::string default_outbound_tag(const std::vector<proto::OutboundConfig>& outbounds);

class RuleEngine final : public FlowRouter {
public:
    // Compiles every rule in order and keeps `default_outbound` unchanged.
    // Entries that do not read are dropped while compiling, so this always
    // returns an engine; the error case is there for callers that pass a
    // failure on.
    static base::Result<std::shared_ptr<const RuleEngine>> create(const std::vector<proto::RuleConfig>& rules,
                                                                 std::string default_outbound);
    // The configuration's rules with default_outbound_tag of its outbounds.
    static base::Result<std::shared_ptr<const RuleEngine>> for_config(const proto::CorvantaConfig& config);

    // The winning rule's name and outbound, or ("Default", default outbound).
    // Logs a hit at debug level and a miss at trace level, target
    // "corvanta_router::engine".
    RouteDecision route(const proto::FlowMeta& flow) const override;

    // The decision when no owning process could change it: the first rule
    // that holds for `flow` (whose process is not looked at), provided no
    // rule before it names applications; the default when none holds and
    // none names applications. Nothing when a rule that names applications
    // comes first. Lets a flow connect while its owner is still looked up.
    std::optional<RouteDecision> route_without_process(const proto::FlowMeta& flow) const;

    const std::vector<CompiledRule>& rules() const { return rules_; }
    const std::string& default_outbound() const { return default_outbound_; }

private:
    RuleEngine(std::vector<CompiledRule> rules, std::string default_outbound)
        : rules_(std::move(rules)), default_outbound_(std::move(default_outbound)) {}

    const std::vector<CompiledRule> rules_;
    const std::string default_outbound_;
};

}  // namespace corvanta::router
