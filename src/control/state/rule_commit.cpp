/*
 * Finds the catch-all rule, places new rules in front of it and commits rule edits. Insertion and
 * lookup share one test, so both agree on which rule is the catch-all.
 */
#include "control/state/rule_commit.hpp"

#include <algorithm>

#include <asio/awaitable.hpp>

#include "base/unicode.hpp"
#include "control/state/config_apply.hpp"
#include "proto/config.hpp"

namespace corvanta::control {

bool is_catch_all_name(std::string_view rule_name) {
    // A substring test: "My DEFAULT route" counts, and so does "defaults".
    return base::to_lowercase(rule_name).find("default") != std::string::npos;
}

bool is_catch_all_rule(const proto::RuleConfig& rule) {
    return is_catch_all_name(rule.name) || rule.matches_everything();
}

std::optional<std::size_t> default_rule_position(const std::vector<proto::RuleConfig>& rules) {
    auto it = std::find_if(rules.begin(), rules.end(), is_catch_all_rule);
    if (it == rules.end()) return std::nullopt;
    return static_cast<std::size_t>(it - rules.begin());
}

void insert_before_catch_all(std::vector<proto::RuleConfig>& rules, proto::RuleConfig rule) {
    // For [lan, apps, default] the position is 2: the new rule lands there and the default moves
    // to 3. An empty list gives 0, a plain append.
    const auto at = default_rule_position(rules).value_or(rules.size());
    rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(at), std::move(rule));
}

base::Awaitable<base::VoidResult> commit_rule_edit(ApiState& state, const proto::CorvantaConfig& config) {
    // The rules take effect before the file is written; the outbounds stay.
    static constexpr ApplyStep kOrder[] = {ApplyStep::rules, ApplyStep::save};
    const ConfigChange change{config};
    co_return co_await apply_config_change(state, change, kOrder);
}

}  // namespace corvanta::control
