#include "control/routes/theme_routes.hpp"

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "control/blocking_work.hpp"
#include "control/server/http_replies.hpp"
#include "control/state/theme.hpp"

namespace corvanta::control {

asio::awaitable<base::Result<RouteOutcome>> handle_theme_get(ApiState& state, const HttpRequest&) {
    // Named before the co_await: g++ 12 mishandles lambda temporaries with
    // non-trivial captures inside a co_await expression.
    auto read = [file = state.file(kThemeFile)] { return read_theme(file); };
    auto theme = co_await run_blocking(*state.blocking, std::move(read));
    nlohmann::ordered_json body{{"theme", theme}};
    co_return RouteOutcome::reply(ApiReply(base::json::dump(body)));
}

asio::awaitable<base::Result<RouteOutcome>> handle_theme_post(ApiState& state, const HttpRequest& request) {
    auto req = base::json::read<ThemeReq>(request.body);
    std::string theme = normalise_theme(req ? std::string_view(req->theme) : std::string_view("system"));
    auto write = [file = state.file(kThemeFile), theme] {
        write_theme(file, theme);
        return true;
    };
    co_await run_blocking(*state.blocking, std::move(write));
    nlohmann::ordered_json body{{"success", true}, {"theme", theme}};
    co_return RouteOutcome::reply(ApiReply(base::json::dump(body)));
}

}  // namespace corvanta::control
