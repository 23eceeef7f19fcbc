/*
 * Runs a route's edit under the configuration write lock and turns its outcome into a reply.
 * `edit_config` repeats the route's attempt until `edit_again` declines another try, and
 * `unless_saved` then separates a finished edit from one that must be answered early. Refusals
 * share one body builder, so both key orders come from a single place.
 */
#include "control/routes/config_edit.hpp"

#include <asio/awaitable.hpp>

#include "base/async_rwlock.hpp"
#include "base/error.hpp"
#include "base/json_text.hpp"
#include "control/server/http_framing.hpp"
#include "control/server/http_replies.hpp"
#include "control/state/api_state.hpp"
#include "control/state/config_store.hpp"
#include "control/state/file_changes.hpp"
#include "control/state/unsaved_change.hpp"

namespace corvanta::control {

std::string refusal_body(std::string_view message, RefusalForm form) {
    if (form == RefusalForm::message_first) return success_body(false, message);
    base::json::TextWriter body;
    body.begin_object().key("success").value(false).key("message").value(message).end_object();
    return body.take();
}

RouteOutcome refused(const base::Error& error, RefusalForm form) {
    return RouteOutcome::reply(ApiReply(refusal_body(error.one_line(), form)));
}

base::Awaitable<std::string> success_first_refusal(ApiState&, std::string reason) {
    co_return refusal_body(reason, RefusalForm::success_first);
}

base::Awaitable<std::string> message_first_refusal(ApiState&, std::string reason) {
    co_return refusal_body(reason, RefusalForm::message_first);
}

std::optional<RouteOutcome> unless_saved(EditStep done, RefusalForm form) {
    if (auto* answer = std::get_if<RouteOutcome>(&done)) return std::move(*answer);
    // The variant has just two alternatives, so after the check above this `get` cannot throw.
    auto& saved = std::get<base::VoidResult>(done);
    if (!saved) return refused(saved.error(), form);
    return std::nullopt;
}

base::Awaitable<EditStep> edit_config(ApiState& state, const HttpRequest& request, RefusalForm form,
                                      const EditAttempt& attempt) {
    auto config = co_await state.config->config.write();
    // The deadline may have passed while the lock was awaited.
    if (!request.begin_change()) co_return RouteOutcome::no_reply();
    // The lock taken above is held across all tries, so no other holder of it can change the
    // configuration between a failed save and the next attempt.
    for (int tried = 1;; ++tried) {
        auto followed = co_await follow_file_changes(state, *config);
        if (!followed) co_return refused(followed.error(), form);
        EditStep step = co_await attempt(*config);
        auto* saved = std::get_if<base::VoidResult>(&step);
        // The step is dropped and the next pass takes up the file again before the attempt reruns;
        // `tried` tells `edit_again` how many attempts have been made.
        if (saved && edit_again(state, *saved, tried)) continue;
        // Only a failed commit is reworded. An answer the attempt gave itself leaves `saved` null
        // and passes through as it is.
        if (saved && !*saved) co_return base::VoidResult(unsaved_change(std::move(*saved).error(), state.config_file));
        co_return step;
    }
}

}  // namespace corvanta::control
