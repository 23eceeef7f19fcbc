// The bookkeeping step of a probe pass, apart from the probing itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "health/failover_nodes.hpp"
#include "health/failover_settings.hpp"
#include "health/node_probe.hpp"

namespace corvanta::health {

// Folds the results of a pass into `current`, the node list as it stands
// when the pass ends. `probed[i]` is the node as it was copied at the start
// of the pass and `results[i]` its probe. Each result goes to the node of the
// same tag (the n-th node of a tag to the n-th one), and only while that node
// still has the endpoint that was probed; nodes added, edited or removed
// during the pass thus keep their changes. Every node that gets a result gets
// `clock_text` as its last check.
//
// Then the switch-over: when the first primary node was probed in this pass
// and is "offline" and `settings.enabled` holds, the backup chosen by the
// strategy ("lowest_latency": fastest, else first in list order) among the
// nodes probed in this pass becomes the primary. Returns the event of that
// switch.
std::optional<FailoverEvent> apply_probe_pass(std::vector<ProxyNodeStatus>& current,
                                              const std::vector<ProxyNodeStatus>& probed,
                                              const std::vector<ProbeResult>& results, const std::string& clock_text,
                                              const FailoverSettings& settings);

}  // namespace corvanta::health
