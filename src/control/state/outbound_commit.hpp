// Making an outbound change take effect: the file, the rules (whose default
// is the first outbound) and the dispatcher follow the configuration.
#pragma once

#include <string_view>

#include "base/awaitable_fwd.hpp"
#include "base/result.hpp"

namespace corvanta::proto {
struct CorvantaConfig;
}

namespace corvanta::control {

struct ApiState;

// Saves the configuration, rebuilds the rule engine and puts it in place,
// then rebuilds the dispatcher. The caller holds the configuration write
// lock (`config` is the locked value). Returns the save's outcome; the rest
// cannot fail. Runs the file and route work on the blocking pool.
base::Awaitable<base::VoidResult> commit_outbound_edit(ApiState& state, proto::CorvantaConfig& config);

// Moves the first outbound tagged `tag` to the front and commits; changes
// nothing and reports success when no outbound has the tag. The caller holds
// the configuration write lock.
base::Awaitable<base::VoidResult> promote_outbound(ApiState& state, proto::CorvantaConfig& config,
                                                   std::string_view tag);

}  // namespace corvanta::control
