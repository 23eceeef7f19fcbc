/*
 * Records the results of a probe pass in the live node list and then, if the primary is offline,
 * hands its role to a backup. The list may have changed while the probes ran, so a result is
 * matched by tag, occurrence and endpoint before it is recorded, and its node is marked in
 * `fresh`. The switch-over has to come after this folding, because it judges the primary by its
 * new status and relies on those marks.
 */
#include "health/probe_pass.hpp"

#include <algorithm>

namespace corvanta::health {
namespace {

// Position in `nodes` of the `occurrence`-th node (from 0) with this tag.
std::optional<std::size_t> nth_with_tag(const std::vector<ProxyNodeStatus>& nodes, const std::string& tag,
                                        std::size_t occurrence) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].tag != tag) continue;
        if (occurrence == 0) return i;
        --occurrence;
    }
    return std::nullopt;
}

bool same_endpoint(const ProxyNodeStatus& a, const ProxyNodeStatus& b) {
    return a.server == b.server && a.port == b.port && a.protocol == b.protocol;
}

}  // namespace

std::optional<FailoverEvent> apply_probe_pass(std::vector<ProxyNodeStatus>& current,
                                              const std::vector<ProxyNodeStatus>& probed,
                                              const std::vector<ProbeResult>& results, const std::string& clock_text,
                                              const FailoverSettings& settings) {
    std::vector<bool> fresh(current.size(), false);
    for (std::size_t i = 0; i < probed.size() && i < results.size(); ++i) {
        // With probed tags A, B, A the third result counts one earlier A and goes to the second A
        // in `current`. If an A was removed meanwhile, no second A is found and that result is
        // dropped.
        const auto earlier_same_tag = static_cast<std::size_t>(
            std::count_if(probed.begin(), probed.begin() + static_cast<std::ptrdiff_t>(i),
                          [&](const ProxyNodeStatus& n) { return n.tag == probed[i].tag; }));
        const auto at = nth_with_tag(current, probed[i].tag, earlier_same_tag);
        if (!at || !same_endpoint(current[*at], probed[i])) continue;
        record_probe(current[*at], results[i], clock_text);
        fresh[*at] = true;
    }

    const auto primary_it = std::find_if(current.begin(), current.end(), [](const auto& n) { return n.active; });
    if (primary_it == current.end()) return std::nullopt;
    const auto primary = static_cast<std::size_t>(primary_it - current.begin());
    // An offline status left from an earlier pass is no ground for a switch: the primary needs a
    // result of its own from this pass.
    if (!fresh[primary] || current[primary].status != node_state::kOffline || !settings.enabled) return std::nullopt;

    const auto chosen = settings.strategy == kStrategyLowestLatency ? pick_fastest_backup(current, primary, &fresh)
                                                                    : first_backup_candidate(current, primary, &fresh);
    if (!chosen) return std::nullopt;

    ProxyNodeStatus& from = current[primary];
    ProxyNodeStatus& to = current[*chosen];
    from.active = false;
    from.is_backup = true;
    to.active = true;
    to.is_backup = false;
    // A backup without a measured latency is reported with 0.0.
    return FailoverEvent{clock_text, from.tag, to.tag, kFailoverReason, to.latency_ms.value_or(0.0)};
}

}  // namespace corvanta::health
