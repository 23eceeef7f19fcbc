// The control API's background node check: one probe pass at once when the
// server starts serving, then one on every tick of a fixed period while the
// failover settings' auto_ping is on. After a pass that switched the primary
// node, the new primary becomes the first outbound (saved, rules and
// dispatcher rebuilt).
#pragma once

#include <chrono>
#include <memory>

#include "base/awaitable_fwd.hpp"

namespace corvanta::control {

struct ApiState;

inline constexpr std::chrono::seconds kHealthCheckPeriod{30};

// Never ends. Ticks fall due at fixed times `period` apart counted from the
// end of the first pass; a tick missed while a pass ran is taken at once.
base::Awaitable<void> failover_health_loop(std::shared_ptr<ApiState> state,
                                           std::chrono::steady_clock::duration period = kHealthCheckPeriod);

}  // namespace corvanta::control
