// Edits made to "config.yaml" by hand while the service runs are never
// overwritten: before an editing route changes the configuration, it takes
// up what the file holds now when that changed since the API last read or
// wrote it, and applies its edit to that. A hand edit that lands while the
// route works is found by the save itself (just before its rename, see
// proto::ConfigFile); the route then starts over from the file:
//
//   for (int attempt = 1;; ++attempt) {
//       follow_file_changes, the edit, the commit;
//       if (edit_again(state, saved, attempt)) continue;
//       reply;
//   }
#pragma once

#include "base/awaitable_fwd.hpp"
#include "base/result.hpp"

namespace corvanta::proto {
struct CorvantaConfig;
}

namespace corvanta::control {

struct ApiState;

// The caller holds the configuration write lock (`config` is the locked
// value). When the file changed and loads, its configuration replaces
// `config` and takes effect as a reload from the tray would make it: the
// failover nodes (measurements of unchanged nodes kept), the rules and the
// dispatcher follow; the result is true. When it changed and does not load,
// nothing changes and the error names the file and why; the file is left as
// it is. Either case is logged as a warning. False when it did not change.
base::Awaitable<base::Result<bool>> follow_file_changes(ApiState& state, proto::CorvantaConfig& config);

// How often a route starts over before it reports the save's failure: a
// file that someone rewrites without pause must not hold the route forever.
inline constexpr int kEditAttempts = 30;

// Whether the commit's save stopped because the file was edited by hand
// meanwhile, and attempt `attempt` may be followed by another. The caller
// holds the configuration write lock.
bool edit_again(ApiState& state, const base::VoidResult& saved, int attempt);

}  // namespace corvanta::control
