// Moving applications between outbounds by editing the rule list: the
// assignment of named applications to an outbound (or back to the default
// path) and the three built-in application presets. Pure list edits; the
// routes lock, commit and reply. Skipped rules (with a key the reader does
// not know) match nothing and are left exactly as written: no application
// is taken from or added to one, and none is pruned.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/config.hpp"

namespace corvanta::control {

// Whether an application name (from a request or a preset) names a value
// of a rule's `applications` list: both trimmed and ASCII lower-cased, equal
// as they are, equal without a final ".exe", msedge/edge in either order, or
// the value without its "*" characters (the "*" is dropped, not a wildcard)
// equal to the name or its stem. An entry may hold several values split by
// ";" ("chrome.exe;chromium"): the assignment takes such a value out of its
// entry and leaves the others there.
bool app_name_matches(std::string_view name, std::string_view entry);

// Removes every rule whose application list is present and empty and which
// has no other criteria, unless its name marks a catch-all rule.
void prune_empty_rules(std::vector<proto::RuleConfig>& rules);

// Sends `apps` to `outbound`: "clear" or "default" take them back to the
// default path; "direct" puts them on the direct whitelist rule (created
// after the LAN rule when missing, but not behind the catch-all rule); any
// other tag on the first plain application rule of that tag (created in
// front of the catch-all rule).
void assign_applications(std::vector<proto::RuleConfig>& rules, std::span<const std::string> apps,
                         std::string_view outbound);

// An assignment that the rules would not follow: a rule in front of the
// assigned place still claims the application (a pattern such as
// "*chrom*" that no name removes).
struct UnappliedAssignment {
    std::string app;
    std::string rule;
    std::string outbound;
    bool operator==(const UnappliedAssignment&) const = default;
};

// After assign_applications(rules, apps, outbound): the first application
// whose deciding rule sends it elsewhere (for "clear" and "default": still
// claims it by an application list), or nothing when all follow. The
// deciding rule of a name decides for it whatever the destination: the
// first rule without criteria, or whose only criterion is an application
// list that matches the name as the rules match it (patterns included).
std::optional<UnappliedAssignment> unapplied_assignment(const std::vector<proto::RuleConfig>& rules,
                                                        std::span<const std::string> apps,
                                                        std::string_view outbound);

struct RulePreset {
    std::string_view id;
    std::string_view display_name;
    std::string_view outbound;
    std::vector<std::string> applications;
};

// The built-in preset of this id (compared exactly), or null.
const RulePreset* find_rule_preset(std::string_view id);

// Applies the preset (its applications onto one plain rule of its outbound,
// created in front of the catch-all rule when missing) or, with `clear`,
// removes its applications from every rule.
void apply_rule_preset(std::vector<proto::RuleConfig>& rules, const RulePreset& preset, bool clear);

}  // namespace corvanta::control
