// One rule, compiled once from its configuration record and then tested
// against flows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "proto/config.hpp"
#include "proto/model.hpp"
#include "router/ip_network.hpp"
#include "router/port_range.hpp"

namespace corvanta::router {

// The lower-case texts of one flow that application and domain criteria test,
// each made on first use so that a flow checked against many rules converts
// its process name, image path and host once.
class FlowTexts {
public:
    explicit FlowTexts(const proto::FlowMeta& flow) : flow_(flow) {}
    FlowTexts(const FlowTexts&) = delete;
    FlowTexts& operator=(const FlowTexts&) = delete;

    const proto::FlowMeta& flow() const { return flow_; }
    // Only for flows with an owning process.
    const std::string& process_name();
    // Nothing when the process has no path or the path is not valid Unicode.
    const std::optional<std::string>& process_path();
    // Only for domain targets.
    const std::string& host();

private:
    const proto::FlowMeta& flow_;
    std::optional<std::string> name_;
    std::optional<std::optional<std::string>> path_;
    std::optional<std::string> host_;
};

// A criterion that is absent is not tested; one that is present but empty
// (every entry dropped while compiling) never holds. A skipped rule (one
// with a key this program does not know) never holds at all.
struct CompiledRule {
    std::string name;
    std::string outbound;
    bool skipped = false;
    std::optional<std::vector<std::string>> applications;  // lower-case patterns
    std::optional<std::vector<IpNetwork>> target_ips;
    std::optional<std::vector<PortRange>> ports;
    std::optional<std::vector<std::string>> domains;  // lower-case patterns

    // Splits every entry at ";", trims each value, drops empty values and
    // values that do not read as their list's kind. Never fails.
    static CompiledRule compile(const proto::RuleConfig& config);

    // True when the rule is not skipped and every present criterion holds:
    // applications, ports, target_ips, domains, tested in that order.
    bool matches(const proto::FlowMeta& flow) const;
    bool matches(FlowTexts& flow) const;

    bool operator==(const CompiledRule&) const = default;
};

}  // namespace corvanta::router
