/*
 * Finds settings that load but probably do not do what was meant, and words them as warnings. The
 * YAML reader supplies each skipped key with its path, and the path decides whether the note names
 * a rule, a section or the top level. unknown_key_of_rule applies the same path test to answer for
 * one rule, parsing the text itself.
 */
#include "proto/config_notes.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/log_text.hpp"
#include "proto/yaml_record_reader.hpp"

namespace corvanta::proto {
namespace {

// "rules", "[2]", ...: the index of the rule the key stood in, when it did.
std::optional<std::size_t> rule_index(const std::vector<std::string>& path) {
    // Needs exactly two segments, the second with at least one character between the brackets:
    // "[12]" gives 12, while a deeper path gives nothing.
    if (path.size() != 2 || path[0] != "rules" || path[1].size() < 3) return std::nullopt;
    std::size_t index = 0;
    const char* first = path[1].data() + 1;
    const char* last = path[1].data() + path[1].size() - 1;
    auto [end, ec] = std::from_chars(first, last, index);
    // A partly numeric or overflowing index is refused as well.
    if (ec != std::errc() || end != last) return std::nullopt;
    return index;
}

std::string section_of(const std::vector<std::string>& path) {
    std::string where;
    for (const auto& segment : path) {
        // An index takes no dot: "outbounds", "[0]", "protocol" become "outbounds[0].protocol".
        if (!where.empty() && !segment.starts_with('[')) where += '.';
        where += segment;
    }
    return where;
}

}  // namespace

std::vector<std::string> config_notes(const CorvantaConfig& config, const std::vector<yaml::SkippedKey>& skipped) {
    std::vector<std::string> notes;
    for (const auto& s : skipped) {
        const auto index = rule_index(s.path);
        if (index && *index < config.rules.size()) {
            notes.push_back(fmt::format("规则 [{}] 中的未知键 `{}` (第 {} 行): 该规则已跳过，不匹配任何连接",
                                        config.rules[*index].name, s.key, s.mark.line));
        } else if (s.path.empty()) {
            notes.push_back(fmt::format("配置文件顶层的未知键 `{}` (第 {} 行) 已忽略", s.key, s.mark.line));
        } else {
            notes.push_back(
                fmt::format("配置项 {} 中的未知键 `{}` (第 {} 行) 已忽略", section_of(s.path), s.key, s.mark.line));
        }
    }
    const auto& rules = config.rules;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (!rules[i].matches_everything()) continue;
        for (std::size_t later = i + 1; later < rules.size(); ++later) {
            notes.push_back(fmt::format("规则 [{}] 永远不会命中: 它前面的规则 [{}] 没有任何条件，匹配所有连接",
                                        rules[later].name, rules[i].name));
        }
        // The first such rule already covers every rule after it; going on could note the same
        // rule twice.
        break;
    }
    return notes;
}

std::optional<yaml::SkippedKey> unknown_key_of_rule(std::string_view text, std::size_t index) {
    std::vector<yaml::SkippedKey> skipped;
    if (!read_config_yaml(text, &skipped)) return std::nullopt;
    // An empty rule_index never equals `index`, so keys outside the rules are passed over.
    for (auto& s : skipped)
        if (rule_index(s.path) == index) return std::move(s);
    return std::nullopt;
}

void warn_config_notes(const CorvantaConfig& config, const std::vector<yaml::SkippedKey>& skipped,
                       std::string_view log_target) {
    auto& lg = base::log::target(log_target);
    // Names and keys come from the file.
    for (const auto& note : config_notes(config, skipped)) lg.warn("{}", base::loggable(note));
}

}  // namespace corvanta::proto
