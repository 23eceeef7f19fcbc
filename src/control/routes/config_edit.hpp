// The opening the editing routes share. Each holds the configuration write
// lock for its whole edit and, on every attempt, first takes up what was
// written to the file by hand (see control/state/file_changes.hpp):
//
//   auto config = co_await state.config->config.write();
//   for (int attempt = 1;; ++attempt) {
//       if (auto refusal = co_await take_up_hand_edits(state, *config, form)) co_return std::move(*refusal);
//       ...
//   }
//
// Clients read the refusal in the form the route has always used, so the
// form is the route's to name rather than one for all.
#pragma once

#include <optional>

#include "base/awaitable_fwd.hpp"
#include "control/server/request_dispatch.hpp"

namespace corvanta::proto {
struct CorvantaConfig;
}

namespace corvanta::base {
class Error;
}

namespace corvanta::control {

struct ApiState;

enum class RefusalForm {
    success_first,  // {"success":false,"message":...}: the rule and assign routes
    message_first,  // {"message":...,"success":false}: the preset and proxy routes
};

// An edit that does not go ahead (a file that changed and does not load, or
// a change that is live but not saved), answered with the error's one line.
RouteOutcome refused(const base::Error& error, RefusalForm form);

// The caller holds the configuration write lock (`config` is the locked
// value). Nothing when the edit may go on; otherwise the refusal to answer
// with, the file and `config` unchanged.
base::Awaitable<std::optional<RouteOutcome>> take_up_hand_edits(ApiState& state, proto::CorvantaConfig& config,
                                                               RefusalForm form);

}  // namespace corvanta::control
