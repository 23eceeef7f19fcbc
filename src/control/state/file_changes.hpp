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

// Which reads take the file up: only one that finds it changed since this
// API last read or wrote it, or any (the tray's reload).
enum class FileRead { if_changed, always };

// The caller holds the configuration write lock (`config` is the locked
// value). The file is read on the blocking pool; when `read` takes it up and
// it loads, its configuration replaces `config`, and the failover nodes
// (measurements of unchanged nodes kept), the rules and the dispatcher follow
// in the server's lock order; nothing is saved, the file holds it already.
// True when taken up, false when unchanged (FileRead::if_changed), the
// reader's error when it does not load (then nothing changes). Logs nothing.
base::Awaitable<base::Result<bool>> take_up_file(ApiState& state, proto::CorvantaConfig& config, FileRead read);

// take_up_file(FileRead::if_changed) for an editing route: true when the
// file changed and its configuration took effect, false when it did not
// change. When it changed and does not load, the error names the file and
// why; the file is left as it is. Either change is logged as a warning.
base::Awaitable<base::Result<bool>> follow_file_changes(ApiState& state, proto::CorvantaConfig& config);

// How often a route starts over before it reports the save's failure: a
// file that someone rewrites without pause must not hold the route forever.
inline constexpr int kEditAttempts = 30;

// Whether the commit's save stopped because the file was edited by hand
// meanwhile, and attempt `attempt` may be followed by another. The caller
// holds the configuration write lock.
bool edit_again(ApiState& state, const base::VoidResult& saved, int attempt);

}  // namespace corvanta::control
