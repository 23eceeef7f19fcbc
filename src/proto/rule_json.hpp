// The JSON form of a rule, as the control API sends and receives it: the six
// keys of the file in the same order, every list entry a JSON string, an
// absent list null and an empty list [].
//
// Including this header makes RuleConfig a described JSON record, so records
// that hold a rule (the control API's request bodies) read and write it with
// the strict reader and the record writer.
#pragma once

#include <string>
#include <vector>

#include "base/json_record.hpp"
#include "proto/config.hpp"

namespace corvanta::proto {

constexpr auto json_record(base::json::Tag<RuleConfig>) {
    using base::json::field;
    return base::json::record<RuleConfig>(
        "RuleConfig", field<&RuleConfig::name>("name"), field<&RuleConfig::applications>("applications"),
        field<&RuleConfig::target_ips>("target_ips"), field<&RuleConfig::domains>("domains"),
        field<&RuleConfig::ports>("ports"), field<&RuleConfig::outbound>("outbound"));
}

// "[" rule "," rule ... "]": the rule list in configuration order.
std::string rules_to_json(const std::vector<RuleConfig>& rules);

}  // namespace corvanta::proto
