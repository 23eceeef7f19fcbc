#include "control/routes/config_edit.hpp"

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json_text.hpp"
#include "control/server/http_replies.hpp"
#include "control/state/file_changes.hpp"

namespace corvanta::control {

RouteOutcome refused(const base::Error& error, RefusalForm form) {
    if (form == RefusalForm::message_first) return RouteOutcome::reply(ApiReply(success_body(false, error.one_line())));
    base::json::TextWriter body;
    body.begin_object().key("success").value(false).key("message").value(error.one_line()).end_object();
    return RouteOutcome::reply(ApiReply(body.take()));
}

base::Awaitable<std::optional<RouteOutcome>> take_up_hand_edits(ApiState& state, proto::CorvantaConfig& config,
                                                               RefusalForm form) {
    auto followed = co_await follow_file_changes(state, config);
    if (!followed) co_return refused(followed.error(), form);
    co_return std::nullopt;
}

}  // namespace corvanta::control
