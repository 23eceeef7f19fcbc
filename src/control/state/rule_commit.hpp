// Making a rule change take effect, and where new rules go: in front of the
// catch-all rule, the first rule whose name holds "default" in any letter
// case (full Unicode lower-casing) or that has no criteria at all and is not
// skipped, so matches every connection (a rule put behind it would never
// match). The API never deletes or prunes a rule of a catch-all name.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "base/awaitable_fwd.hpp"
#include "base/result.hpp"

namespace corvanta::proto {
struct CorvantaConfig;
struct RuleConfig;
}  // namespace corvanta::proto

namespace corvanta::control {

struct ApiState;

// Whether a rule of this name is a catch-all rule.
bool is_catch_all_name(std::string_view rule_name);

// Whether a rule is a catch-all: by its name, or because it matches every
// connection (no applications, target IPs, domains or ports, and no key the
// reader does not know).
bool is_catch_all_rule(const proto::RuleConfig& rule);

// The position of the first catch-all rule, or nothing.
std::optional<std::size_t> default_rule_position(const std::vector<proto::RuleConfig>& rules);

// Inserts at default_rule_position, or appends when there is none.
void insert_before_catch_all(std::vector<proto::RuleConfig>& rules, proto::RuleConfig rule);

// Rebuilds the rule engine from `config` and puts it in place, then saves
// the file; the outbounds are not touched. The caller holds the
// configuration write lock (`config` is the locked value) and replies after.
// Returns the save's outcome. Runs on the blocking pool.
base::Awaitable<base::VoidResult> commit_rule_edit(ApiState& state, const proto::CorvantaConfig& config);

}  // namespace corvanta::control
