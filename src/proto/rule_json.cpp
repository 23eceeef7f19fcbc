/*
 * Converts rules to and from JSON through the field list that json_record gives for RuleConfig; a
 * failed read returns its error instead of a partly filled rule.
 */
#include "proto/rule_json.hpp"

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace corvanta::proto {

void RuleConfig::to_json(std::string& out) const { out += base::json::write(*this); }

base::Result<RuleConfig> RuleConfig::from_json(base::json::Reader& reader) {
    RuleConfig rule;
    CV_TRY(read_value(reader, rule));
    return rule;
}

std::string rules_to_json(const std::vector<RuleConfig>& rules) {
    std::string out = "[";
    for (std::size_t i = 0; i < rules.size(); ++i) {
        // No comma precedes the first rule, so an empty list gives [].
        if (i) out += ',';
        rules[i].to_json(out);
    }
    out += ']';
    return out;
}

}  // namespace corvanta::proto
