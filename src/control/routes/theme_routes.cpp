/*
 * Reads and stores the dashboard's theme in the side files, with the file work handed to the
 * blocking pool. A write must first claim the request's change gate, so its result has two layers:
 * empty when the request was given up, otherwise the outcome of the write itself.
 */
#include "control/routes/theme_routes.hpp"

#include "base/blocking_pool.hpp"
#include "base/json_reader.hpp"
#include "base/json_text.hpp"
#include "control/routes/config_edit.hpp"
#include "control/server/http_framing.hpp"
#include "control/server/http_replies.hpp"
#include "control/state/api_state.hpp"
#include "control/state/theme.hpp"

namespace corvanta::control {

RouteTask handle_theme_get(ApiState& state, const HttpRequest&) {
    auto read = [files = state.side_files()] { return read_theme(files); };
    auto theme = co_await base::run_blocking(*state.blocking, read);
    base::json::TextWriter body;
    body.begin_object().key("theme").value(theme).end_object();
    co_return RouteOutcome::reply(ApiReply(body.take()));
}

RouteTask handle_theme_post(ApiState& state, const HttpRequest& request) {
    auto req = base::json::read<ThemeReq>(request.body);
    // A body that does not parse is not refused: it stores "system", as an unknown theme name
    // does.
    std::string theme = normalise_theme(req ? std::string_view(req->theme) : std::string_view("system"));
    auto write_theme_file = [files = state.side_files(), theme] { return write_theme(files, theme); };
    auto write = [&] { return change_unless_given_up(request.change.get(), write_theme_file); };
    auto done = co_await base::run_blocking(*state.blocking, write);
    // Empty means the deadline claimed the gate first: nothing was written, and the request has
    // its given-up answer already, so no second reply may follow.
    if (!done) co_return RouteOutcome::no_reply();
    auto& written = *done;
    // The page keeps the user's choice for itself, but must not be told it
    // was stored: the next start would show the old theme.
    if (!written)
        co_return refused(std::move(written).error().context(std::string("主题未能保存到 ") + kThemeFile),
                          RefusalForm::success_first);
    base::json::TextWriter body;
    body.begin_object().key("success").value(true).key("theme").value(theme).end_object();
    co_return RouteOutcome::reply(ApiReply(body.take()));
}

}  // namespace corvanta::control
