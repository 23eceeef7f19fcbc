#include "control/state/rule_assignment.hpp"

#include <algorithm>
#include <array>

#include "base/unicode.hpp"
#include "base/service_constants.hpp"
#include "control/state/rule_commit.hpp"
#include "router/compiled_rule.hpp"
#include "router/entry_values.hpp"
#include "router/patterns.hpp"

namespace corvanta::control {
namespace {

std::string folded(std::string_view text) { return base::ascii_lowercase(base::trim(text)); }

std::string_view stem(std::string_view text) {
    if (text.size() >= 4 && text.ends_with(".exe")) text.remove_suffix(4);
    return text;
}

bool plain_application_rule(const proto::RuleConfig& rule, std::string_view outbound) {
    return rule.outbound == outbound && rule.applications && !rule.target_ips && !rule.domains && !rule.ports &&
           !rule.skipped();
}

bool matches_any(std::span<const std::string> names, std::string_view value) {
    return std::any_of(names.begin(), names.end(), [&](const auto& n) { return app_name_matches(n, value); });
}

// Whether a value of the entry (an entry may hold several, split by ";")
// names `name`.
bool entry_names(std::string_view entry, std::string_view name) {
    const auto values = router::entry_values(entry);
    return std::any_of(values.begin(), values.end(), [&](std::string_view v) { return app_name_matches(name, v); });
}

// The entry without its values that name one of `names`, the others kept as
// written; nothing when no value is left.
std::optional<std::string> without_names(const std::string& entry, std::span<const std::string> names) {
    const auto values = router::entry_values(entry);
    if (std::none_of(values.begin(), values.end(), [&](std::string_view v) { return matches_any(names, v); }))
        return entry;
    std::string kept;
    for (std::string_view v : values) {
        if (matches_any(names, v)) continue;
        if (!kept.empty()) kept += ';';
        kept += v;
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

void remove_names(proto::RuleConfig& rule, std::span<const std::string> names) {
    if (!rule.applications) return;
    std::vector<std::string> kept;
    for (const auto& entry : *rule.applications)
        if (auto rest = without_names(entry, names)) kept.push_back(std::move(*rest));
    *rule.applications = std::move(kept);
}

// Appends each name that no entry of the list (those appended here
// included) names, spelled as given.
void append_missing(std::vector<std::string>& entries, std::span<const std::string> names) {
    for (const auto& name : names) {
        const bool present =
            std::any_of(entries.begin(), entries.end(), [&](const auto& entry) { return entry_names(entry, name); });
        if (!present) entries.push_back(name);
    }
}

proto::RuleConfig application_rule(std::string name, std::span<const std::string> apps, std::string_view outbound) {
    proto::RuleConfig rule;
    rule.name = std::move(name);
    rule.applications = std::vector<std::string>(apps.begin(), apps.end());
    rule.outbound = std::string(outbound);
    return rule;
}

// The first plain application rule for `outbound`, optionally skipping
// catch-all names.
proto::RuleConfig* find_target(std::vector<proto::RuleConfig>& rules, std::string_view outbound,
                               bool skip_catch_all) {
    for (auto& rule : rules) {
        if (!plain_application_rule(rule, outbound)) continue;
        if (skip_catch_all && is_catch_all_name(rule.name)) continue;
        return &rule;
    }
    return nullptr;
}

// Takes the names off every rule, except off the rules that already send
// traffic to `keep_outbound` (none when it is empty).
void remove_elsewhere(std::vector<proto::RuleConfig>& rules, std::span<const std::string> names,
                      std::optional<std::string_view> keep_outbound) {
    for (auto& rule : rules) {
        if (keep_outbound && rule.outbound == *keep_outbound) continue;
        // A skipped rule holds what its author wrote until they mend it.
        if (rule.skipped()) continue;
        remove_names(rule, names);
    }
}

const std::array<RulePreset, 3>& presets() {
    static const std::array<RulePreset, 3> table{{
        {"ai_dev", "开发与构建环境", base::kLocalSocksTag,
         {"Cursor.exe", "Code.exe", "git.exe", "python.exe", "node.exe", "docker.exe", "Antigravity.exe",
          "language_server.exe", "cargo.exe", "rustc.exe"}},
        {"browser_collab", "多浏览器与远程协作套件", base::kLocalSocksTag,
         {"chrome.exe", "msedge.exe", "firefox.exe", "brave.exe", "slack.exe", "discord.exe", "Telegram.exe",
          "Zoom.exe"}},
        {"game_direct", "本地办公与低延迟直连白名单", "direct",
         {"steam.exe", "EpicGamesLauncher.exe", "WeGame.exe", "LeagueClient.exe", "WeChat.exe", "DingTalk.exe",
          "WXWork.exe"}},
    }};
    return table;
}

}  // namespace

bool app_name_matches(std::string_view name, std::string_view entry) {
    const std::string a = folded(name);
    const std::string b = folded(entry);
    if (a == b) return true;
    const std::string_view sa = stem(a), sb = stem(b);
    if (sa == sb) return true;
    if ((sa == "msedge" && sb == "edge") || (sa == "edge" && sb == "msedge")) return true;
    std::string c = b;
    std::erase(c, '*');
    return !c.empty() && (c == a || c == sa);
}

void prune_empty_rules(std::vector<proto::RuleConfig>& rules) {
    std::erase_if(rules, [](const proto::RuleConfig& r) {
        return r.applications && r.applications->empty() && !r.target_ips && !r.domains && !r.ports &&
               !r.skipped() && !is_catch_all_name(r.name);
    });
}

void assign_applications(std::vector<proto::RuleConfig>& rules, std::span<const std::string> apps,
                         std::string_view outbound) {
    const bool reset = outbound == "clear" || outbound == "default";
    remove_elsewhere(rules, apps, reset ? std::nullopt : std::optional(outbound));
    prune_empty_rules(rules);
    if (reset) return;

    if (outbound == "direct") {
        if (auto* target = find_target(rules, outbound, true)) {
            append_missing(*target->applications, apps);
            return;
        }
        // Right after the LAN rule (the first one with target addresses),
        // but never behind the catch-all rule, where it would not match.
        auto lan = std::find_if(rules.begin(), rules.end(), [](const auto& r) { return r.target_ips.has_value(); });
        auto at = lan == rules.end() ? rules.begin() : lan + 1;
        if (const auto catch_all = default_rule_position(rules))
            at = std::min(at, rules.begin() + static_cast<std::ptrdiff_t>(*catch_all));
        rules.insert(at, application_rule("进程直连白名单 (direct)", apps, outbound));
        return;
    }
    if (auto* target = find_target(rules, outbound, false)) {
        append_missing(*target->applications, apps);
        return;
    }
    insert_before_catch_all(rules, application_rule("进程代理分流 (" + std::string(outbound) + ")", apps, outbound));
}

namespace {

// A rule that decides for a process whatever the destination (it has no
// target or port criteria), with its application patterns compiled.
struct DestinationFreeRule {
    const proto::RuleConfig* rule;
    std::optional<std::vector<std::string>> patterns;  // none: it takes every process
};

// The destination-free rules in order, each compiled once for every name
// asked about.
std::vector<DestinationFreeRule> destination_free_rules(const std::vector<proto::RuleConfig>& rules) {
    std::vector<DestinationFreeRule> out;
    for (const auto& rule : rules) {
        if (rule.target_ips || rule.domains || rule.ports || rule.skipped()) continue;
        out.push_back({&rule, router::CompiledRule::compile(rule).applications});
    }
    return out;
}

// The rule that decides where every connection of a process of this name
// goes: the first rule without criteria, or whose only criterion is an
// application list that matches the name as the rules match it (patterns
// included). Null when no rule does.
const proto::RuleConfig* deciding_rule(const std::vector<DestinationFreeRule>& rules, std::string_view app) {
    const std::string candidate = base::to_lowercase(base::trim(app));
    for (const auto& [rule, patterns] : rules) {
        if (!patterns) return rule;
        if (std::any_of(patterns->begin(), patterns->end(),
                        [&](const std::string& p) { return router::app_pattern_matches(candidate, p); }))
            return rule;
    }
    return nullptr;
}

}  // namespace

std::optional<UnappliedAssignment> unapplied_assignment(const std::vector<proto::RuleConfig>& rules,
                                                        std::span<const std::string> apps,
                                                        std::string_view outbound) {
    const bool reset = outbound == "clear" || outbound == "default";
    const auto deciding = destination_free_rules(rules);
    for (const auto& app : apps) {
        const proto::RuleConfig* rule = deciding_rule(deciding, app);
        if (!rule) continue;
        // Back on the default path: no application rule may claim it.
        const bool applied = reset ? !rule->applications : rule->outbound == outbound;
        if (!applied) return UnappliedAssignment{app, rule->name, rule->outbound};
    }
    return std::nullopt;
}

const RulePreset* find_rule_preset(std::string_view id) {
    for (const auto& p : presets())
        if (p.id == id) return &p;
    return nullptr;
}

void apply_rule_preset(std::vector<proto::RuleConfig>& rules, const RulePreset& preset, bool clear) {
    const std::span<const std::string> apps(preset.applications);
    remove_elsewhere(rules, apps, clear ? std::nullopt : std::optional(preset.outbound));
    if (!clear) {
        if (auto* target = find_target(rules, preset.outbound, true)) {
            append_missing(*target->applications, apps);
        } else {
            insert_before_catch_all(rules, application_rule(std::string(preset.display_name), apps, preset.outbound));
        }
    }
    prune_empty_rules(rules);
}

}  // namespace corvanta::control
