#include "control/routes/launch_routes.hpp"

#include <optional>
#include <string>

#include "base/blocking_pool.hpp"
#include "base/json_reader.hpp"
#include "control/server/http_framing.hpp"
#include "control/server/http_replies.hpp"
#include "control/state/api_state.hpp"
#include "control/system/system_proxy.hpp"
#include "launcher/launch_with_proxy.hpp"

namespace corvanta::control {
namespace {

struct LaunchReq {
    std::optional<std::string> app;
    std::optional<std::string> proxy;
    std::optional<std::string> url;
};

constexpr auto json_record(base::json::Tag<LaunchReq>) {
    namespace j = base::json;
    return j::record<LaunchReq>("struct LaunchReq", j::field<&LaunchReq::app>("app"),
                                j::field<&LaunchReq::proxy>("proxy"), j::field<&LaunchReq::url>("url"));
}

}  // namespace

RouteTask handle_launch(ApiState& state, const HttpRequest& request) {
    auto req = base::json::read<LaunchReq>(request.body);
    const LaunchReq given = req ? std::move(*req) : LaunchReq{};
    const std::string app = given.app.value_or(launcher::kDefaultLaunchApp);
    const std::string proxy = given.proxy.value_or(std::string(kDefaultUserProxy));
    const std::optional<std::string> url = given.url.value_or(launcher::kIpEchoUrl);
    auto launch = [&] { return launcher::launch_with_proxy(app, proxy, url, *state.launcher); };
    auto pid = co_await base::run_blocking(*state.blocking, launch);
    const std::string message = pid ? "已成功启动 [" + app + "] (PID: " + std::to_string(*pid) + ") 并注入分流代理: " + proxy
                                    : "启动应用程序失败: " + pid.error().message();
    co_return RouteOutcome::reply(ApiReply(success_body(static_cast<bool>(pid), message)));
}

}  // namespace corvanta::control
