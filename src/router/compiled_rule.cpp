/*
 * Turns a rule's configured text lists into lower-case patterns, networks and port ranges, then
 * tests flows against them. Compiling keeps a missing list apart from one left with no usable
 * entry, and matching relies on it: the first is passed over, the second fails the flow. The
 * flow's own texts are lower-cased to suit the patterns and cached in FlowTexts, which a caller
 * can hand to many rules in turn.
 */
#include "router/compiled_rule.hpp"

#include <string_view>

#include "base/unicode.hpp"
#include "platform/path_text.hpp"
#include "router/entry_values.hpp"
#include "router/patterns.hpp"

namespace corvanta::router {
namespace {

// Calls `take` with every non-blank, trimmed piece of every entry, in order.
template <class F>
void for_each_piece(const std::vector<std::string>& entries, F&& take) {
    for (const auto& entry : entries)
        for (auto value : entry_values(entry)) take(value);
}

std::optional<std::vector<std::string>> compile_patterns(const std::optional<std::vector<std::string>>& list) {
    if (!list) return std::nullopt;
    std::vector<std::string> out;
    for_each_piece(*list, [&](std::string_view piece) { out.push_back(base::to_lowercase(piece)); });
    return out;
}

std::optional<std::vector<IpNetwork>> compile_networks(const std::optional<std::vector<std::string>>& list) {
    if (!list) return std::nullopt;
    std::vector<IpNetwork> out;
    for_each_piece(*list, [&](std::string_view piece) {
        if (auto net = IpNetwork::parse(piece)) {
            // Text that does not parse as a network is tried as a single address and stored as
            // that host's network; what is neither is dropped.
            out.push_back(*net);
        } else if (auto addr = base::IpAddr::parse(piece)) {
            out.push_back(IpNetwork::host(*addr));
        }
    });
    return out;
}

std::optional<std::vector<PortRange>> compile_ports(const std::optional<std::vector<std::string>>& list) {
    if (!list) return std::nullopt;
    std::vector<PortRange> out;
    for_each_piece(*list, [&](std::string_view piece) {
        if (auto range = parse_port_range(piece)) out.push_back(*range);
    });
    return out;
}

bool applications_hold(const std::vector<std::string>& patterns, FlowTexts& flow) {
    // Must come first, since process_name() dereferences the process without a check.
    if (!flow.flow().process) return false;
    if (patterns.empty()) return false;
    const auto& name = flow.process_name();
    const auto& path = flow.process_path();
    for (const auto& pattern : patterns) {
        if (app_pattern_matches(name, pattern)) return true;
        if (path && app_pattern_matches(*path, pattern)) return true;
    }
    return false;
}

bool ports_hold(const std::vector<PortRange>& ranges, std::uint16_t port) {
    for (const auto& r : ranges)
        if (r.contains(port)) return true;
    return false;
}

bool target_ips_hold(const std::vector<IpNetwork>& networks, const proto::TargetAddr& target) {
    // A domain target is not resolved here, so a rule with networks does not hold for it, even if
    // the name's address lies in one.
    if (!target.is_socket()) return false;
    for (const auto& net : networks)
        if (net.contains(target.socket().ip)) return true;
    return false;
}

// A socket-address target has no name to compare, so a domain list never
// holds for it: a rule meant for some domains must not catch every
// connection made to a literal address.
bool domains_hold(const std::vector<std::string>& patterns, FlowTexts& flow) {
    if (!flow.flow().target.is_domain()) return false;
    if (patterns.empty()) return false;
    const auto& host = flow.host();
    for (const auto& pattern : patterns)
        if (domain_pattern_matches(host, pattern)) return true;
    return false;
}

}  // namespace

const std::string& FlowTexts::process_name() {
    if (!name_) name_ = base::to_lowercase(flow_.process->name);
    return *name_;
}

const std::optional<std::string>& FlowTexts::process_path() {
    if (!path_) {
        // Set before the lookup, so that a missing or unreadable path is remembered too: the outer
        // optional says the lookup was done, the inner one whether it gave a text.
        path_.emplace();
        if (flow_.process && flow_.process->path) {
            if (auto text = platform::path_to_utf8(*flow_.process->path)) *path_ = base::to_lowercase(*text);
        }
    }
    return *path_;
}

const std::string& FlowTexts::host() {
    if (!host_) host_ = base::to_lowercase(flow_.target.domain().host);
    return *host_;
}

CompiledRule CompiledRule::compile(const proto::RuleConfig& config) {
    CompiledRule rule;
    rule.name = config.name;
    rule.outbound = config.outbound;
    rule.skipped = config.skipped();
    rule.applications = compile_patterns(config.applications);
    rule.target_ips = compile_networks(config.target_ips);
    rule.ports = compile_ports(config.ports);
    rule.domains = compile_patterns(config.domains);
    return rule;
}

bool CompiledRule::matches(const proto::FlowMeta& flow) const {
    // This cache lasts for one call; to test several rules against a flow, share one FlowTexts
    // through the other overload.
    FlowTexts texts(flow);
    return matches(texts);
}

bool CompiledRule::matches(FlowTexts& flow) const {
    if (skipped) return false;
    // Every present list must hold, but one matching entry is enough within a list: with ranges
    // for 80 and 443, a flow to port 22 fails at the ports before its address or domain is looked
    // at.
    if (applications && !applications_hold(*applications, flow)) return false;
    if (ports && !ports_hold(*ports, flow.flow().target.port())) return false;
    if (target_ips && !target_ips_hold(*target_ips, flow.flow().target)) return false;
    if (domains && !domains_hold(*domains, flow)) return false;
    // A rule without any criterion also gets here and so matches every flow, unless it is skipped.
    return true;
}

}  // namespace corvanta::router
