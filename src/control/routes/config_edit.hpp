// The opening the editing routes share: `edit_config` holds the
// configuration write lock for the whole edit and, on every attempt, first
// takes up what was written to the file by hand (see
// control/state/file_changes.hpp), refusing in the route's form when that
// does not read; then the route's attempt changes the locked configuration
// and commits it, and a save that met a hand edit starts over:
//
//   EditAttempt attempt = [&](proto::CorvantaConfig& config) -> base::Awaitable<EditStep> {
//       ... change `config`, or co_return an answer that ends the edit ...
//       co_return co_await commit_rule_edit(state, config);
//   };
//   auto done = co_await edit_config(state, request, kForm, attempt);
//   if (auto answer = unless_saved(std::move(done), kForm)) co_return std::move(*answer);
//   ... the route's success reply ...
//
// Who may edit at all is decided before the handler (route_access.hpp).
// Clients read a refusal in the form the route has always used, so the form
// is the route's to name rather than one for all.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/awaitable_fwd.hpp"
#include "base/result.hpp"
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

// The failure body of that form.
std::string refusal_body(std::string_view message, RefusalForm form);

// An edit that does not go ahead (a file that changed and does not load, or
// a change that is live but not saved), answered with the error's one line.
RouteOutcome refused(const base::Error& error, RefusalForm form);

// The route table's refusal bodies of the two forms (RefusalBody).
base::Awaitable<std::string> success_first_refusal(ApiState& state, std::string reason);
base::Awaitable<std::string> message_first_refusal(ApiState& state, std::string reason);

// What one attempt of an edit came to: an answer that ends the route at
// once (the configuration unsaved: a request that does not fit it), or the
// result of the commit.
using EditStep = std::variant<RouteOutcome, base::VoidResult>;
using EditAttempt = std::function<base::Awaitable<EditStep>(proto::CorvantaConfig&)>;

// The answer that ends an edit short of its route's success reply: the
// attempt's own, or the refusal (in `form`) of a change that is live but
// could not be saved (unsaved_change). Nothing when the edit was saved.
std::optional<RouteOutcome> unless_saved(EditStep done, RefusalForm form);

// Takes the configuration write lock and, unless `request` was answered as
// given up meanwhile (then nothing is done and the answer is no reply, which
// nobody waits for), runs `attempt` over the locked configuration, after
// taking up hand edits (their refusal, in `form`, is the answer when the file
// does not read), as often as the save meets a hand edit (edit_again). Gives
// the answer, or the last commit's result (a failed save as unsaved_change
// words it); the lock is let go on return.
base::Awaitable<EditStep> edit_config(ApiState& state, const HttpRequest& request, RefusalForm form,
                                      const EditAttempt& attempt);

}  // namespace corvanta::control
