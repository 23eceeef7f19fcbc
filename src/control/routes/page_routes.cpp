/*
 * Answers with the dashboard page, directly in the usual case and through the blocking pool when
 * the development switch is on.
 */
#include "control/routes/page_routes.hpp"

#include "base/blocking_pool.hpp"
#include "control/page/dashboard_page.hpp"
#include "control/server/http_replies.hpp"
#include "control/state/api_state.hpp"
#include "platform/environment.hpp"

namespace corvanta::control {

RouteTask handle_dashboard_page(ApiState& state, const HttpRequest&) {
    auto dev_ui = platform::environment_variable(kDevUiVariable);
    if (!dev_ui || *dev_ui != "1") co_return RouteOutcome::reply(page_reply(dashboard_page()));
    // Holds its own copies of the variable and the directory, so the pool thread reads neither
    // from the state.
    auto read = [dev_ui, dir = state.work_dir] { return page_reply(choose_dashboard_page(dev_ui, dir)); };
    co_return RouteOutcome::reply(co_await base::run_blocking(*state.blocking, read));
}

}  // namespace corvanta::control
