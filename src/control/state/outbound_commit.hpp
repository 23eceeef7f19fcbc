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

// Makes the outbound tagged `to` the primary in place of `from`
// (place_new_primary, primary_outbound.hpp) and commits; changes nothing and
// reports success when no outbound has the tag. The caller holds the
// configuration write lock.
base::Awaitable<base::VoidResult> promote_outbound(ApiState& state, proto::CorvantaConfig& config,
                                                   std::string_view from, std::string_view to);

// After a probe pass switched the active node from `from` to `to`: logs the
// switch as a warning, takes the configuration write lock, takes up a hand
// edit of the file (follow_file_changes; the node then stays the active one
// when the file still has it) and promotes the node's outbound. The error of
// a file that changed and does not load, or of the save (as unsaved_change
// words it).
base::Awaitable<base::VoidResult> promote_switched_node(ApiState& state, std::string_view from,
                                                        std::string_view to);

}  // namespace corvanta::control
