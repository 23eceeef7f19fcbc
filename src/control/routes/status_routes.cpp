/*
 * Builds the JSON replies on the state of the running service and on the build. The status handler
 * fills one StatusResponse in stages: configuration values under a read guard, a sample taken on
 * the blocking pool, the version text, then two flags from the runtime. Each guard ends with its
 * block, so none is held during a later wait. The parts are therefore read one after another and
 * may belong to slightly different moments.
 */
#include "control/routes/status_routes.hpp"

#include <fmt/format.h>

#include "base/async_rwlock.hpp"
#include "base/blocking_pool.hpp"
#include "base/json_text.hpp"
#include "base/service_constants.hpp"
#include "control/server/http_replies.hpp"
#include "control/state/api_state.hpp"
#include "control/state/config_store.hpp"
#include "control/state/system_proxy_reading.hpp"
#include "engine/runtime.hpp"
#include "health/agent_hub.hpp"
#include "proto/config.hpp"
#include "sniffer/process_sniffer.hpp"

namespace corvanta::control {
namespace {

constexpr const char* kKernelEngine = "Asio 协程异步运行时 + 环形缓冲 Wintun 虚拟网卡与用户态 TCP/IP 协议栈分流引擎";

// What the status route asks of the system, waited for on the blocking pool.
struct SystemSample {
    std::uint64_t connections = 0;
    bool system_proxy = false;
    // Download speed first, upload second; the status handler relies on this order.
    std::pair<std::string, std::string> speed;
};

}  // namespace

// Takes the first match in list order, which need not be the outbound named by
// active_outbound_tag: with a non-proxy outbound first and a proxy second, the address is the
// second's and the tag the first's.
std::string active_proxy_address(const proto::CorvantaConfig& config) {
    for (const auto& o : config.outbounds)
        if (o.protocol.is_proxy()) return fmt::format("{}:{}", o.protocol.proxy.server, o.protocol.proxy.port);
    return base::kLocalProxyAddress;
}

std::string active_outbound_tag(const proto::CorvantaConfig& config) {
    return config.outbounds.empty() ? base::kLocalSocksTag : config.outbounds.front().tag;
}

std::string system_info_body(const std::string& version) {
    // Keys in ascending order.
    base::json::TextWriter info;
    // The order of these calls is what keeps the keys sorted, so a new key goes in at its
    // alphabetical place: "commit" would follow "build_date".
    info.begin_object()
        .key("app_name").value("Corvanta")
        .key("build_date").value("2026-10-14")
        .key("kernel_engine").value(kKernelEngine)
        .key("target_arch").value("x86_64")
        .key("target_os").value("windows")
        .key("version").value(version)
        .key("wintun_driver").value("v0.14-WHQL")
        .end_object();
    return info.take();
}

RouteTask handle_status(ApiState& state, const HttpRequest&) {
    // The running field keeps its default of true, since a reply can only come from a running
    // service.
    StatusResponse status;
    {
        // Everything needed from the configuration is copied out in this block, so the guard is
        // not held while the pool samples the system.
        auto config = co_await state.config->config.read();
        status.rules_count = config->rules.size();
        status.active_proxy = active_proxy_address(*config);
        status.active_tag = active_outbound_tag(*config);
    }
    auto take_sample = [&state] {
        SystemSample s;
        // Counted only: the owners of the connections are not shown here.
        s.connections = state.sniffer->count_connections();
        s.system_proxy = state.system_proxy->enabled();
        s.speed = state.hub->current_speed();
        return s;
    };
    // Suspends this coroutine instead of blocking its thread. The sample comes back by value, so
    // the worker never touches status.
    auto sample = co_await base::run_blocking(*state.blocking, take_sample);
    status.active_flows_count = sample.connections;
    status.system_proxy_enabled = sample.system_proxy;
    status.speed_down = std::move(sample.speed.first);
    status.speed_up = std::move(sample.speed.second);
    {
        auto version = co_await state.version_text->read();
        status.version = *version;
    }
    status.wintun_active = state.runtime->capture_active();
    status.engine_running = state.runtime->engine_running();
    co_return RouteOutcome::reply(ApiReply(base::json::text(status)));
}

RouteTask handle_system_info(ApiState& state, const HttpRequest&) {
    std::string version;
    {
        // Copied out so that the guard ends before the body is formatted.
        auto v = co_await state.version_text->read();
        version = *v;
    }
    co_return RouteOutcome::reply(ApiReply(system_info_body(version)));
}

}  // namespace corvanta::control
