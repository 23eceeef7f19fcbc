// Edits made to "config.yaml" by hand while the service runs are never
// overwritten: before an editing route changes the configuration, it takes
// up what the file holds now when that changed since the API last read or
// wrote it, and applies its edit to that.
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

}  // namespace corvanta::control
