/*
 * Starts a program on behalf of whoever sent the request and reports its PID or the reason it
 * failed. The body is read into optional texts and defaults fill the gaps. A slot counted in
 * ApiState limits concurrent launches, and the start itself runs on the blocking pool behind the
 * request's change gate, so a request already given up starts nothing.
 */
#include "control/routes/launch_routes.hpp"

#include <atomic>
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

// Launches in progress through this server (ApiState::launches_running): a
// flood of requests must not turn into a flood of programs.
constexpr int kLaunchesAtOnce = 4;

// Counts first and checks afterwards, so two simultaneous requests cannot both take the last
// place. fetch_add returns the earlier count: with three running the next caller reads 3 and is
// held, and one more reads 4 and is refused.
class LaunchSlot {
public:
    explicit LaunchSlot(std::atomic<int>& running)
        : running_(running), held_(running_.fetch_add(1) < kLaunchesAtOnce) {
        // A refused slot gives its increment back here and the destructor then skips it, so each
        // increment is undone exactly once.
        if (!held_) running_.fetch_sub(1);
    }
    ~LaunchSlot() {
        if (held_) running_.fetch_sub(1);
    }
    // A copy would decrement the counter a second time for a single increment.
    LaunchSlot(const LaunchSlot&) = delete;
    LaunchSlot& operator=(const LaunchSlot&) = delete;
    explicit operator bool() const { return held_; }

private:
    std::atomic<int>& running_;
    bool held_;
};

std::string failure_body(const std::string& reason) { return success_body(false, "启动应用程序失败: " + reason); }
std::string failed(const std::string& reason) { return ApiReply(failure_body(reason)); }

}  // namespace

RouteTask handle_launch(ApiState& state, const HttpRequest& request) {
    auto req = base::json::read<LaunchReq>(request.body);
    const LaunchReq given = req ? std::move(*req) : LaunchReq{};
    const std::string app = given.app.value_or(launcher::kDefaultLaunchApp);
    const std::string proxy = given.proxy.value_or(std::string(kDefaultUserProxy));
    // Holds a value in every case after value_or, which is why it is dereferenced below without a
    // check.
    const std::optional<std::string> url = given.url.value_or(launcher::kIpEchoUrl);

    // Lives in the coroutine frame, so the place stays taken across the wait for the pool and is
    // given back on every return path.
    const LaunchSlot slot(state.launches_running);
    if (!slot) co_return RouteOutcome::reply(failed("同时进行的启动请求过多，请稍后再试"));
    if (auto problem = launcher::start_page_problem(*url)) co_return RouteOutcome::reply(failed(*problem));
    // The program runs with the rights of whoever sent the request, never
    // with the service's: the requester is the owner of the client's end of
    // this connection, found when it was accepted.
    const std::optional<platform::Requester> who = request.client.requester;
    if (!who) co_return RouteOutcome::reply(failed("无法确定发起请求的进程，已拒绝启动"));

    // Capturing by reference works because this coroutine stays suspended, with its locals alive,
    // until the pool work has finished.
    auto start = [&] { return launcher::launch_with_proxy(app, proxy, url, *state.launcher, who); };
    auto launch = [&] { return change_unless_given_up(request.change.get(), start); };
    auto started = co_await base::run_blocking(*state.blocking, launch);
    if (!started) co_return RouteOutcome::no_reply();
    auto& pid = *started;
    const std::string message = pid ? "已成功启动 [" + app + "] (PID: " + std::to_string(*pid) + ") 并注入分流代理: " + proxy
                                    : "启动应用程序失败: " + pid.error().message();
    co_return RouteOutcome::reply(ApiReply(success_body(static_cast<bool>(pid), message)));
}

base::Awaitable<std::string> launch_refusal(ApiState&, std::string reason) {
    co_return failure_body(reason);
}

}  // namespace corvanta::control
