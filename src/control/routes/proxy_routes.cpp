#include "control/routes/proxy_routes.hpp"

#include <algorithm>
#include <optional>

#include <asio/awaitable.hpp>

#include "base/json_reader.hpp"
#include "base/json_text.hpp"
#include "base/service_constants.hpp"
#include "base/unicode.hpp"
#include "control/routes/config_edit.hpp"
#include "control/server/http_framing.hpp"
#include "control/server/http_replies.hpp"
#include "control/state/api_state.hpp"
#include "control/state/config_store.hpp"
#include "control/state/outbound_commit.hpp"
#include "engine/runtime.hpp"
#include "health/agent_hub.hpp"
#include "health/failover_manager.hpp"
#include "health/health_text.hpp"

namespace corvanta::control {
namespace {

struct SaveProxyReq {
    std::string tag;
    std::string server;
    std::uint16_t port = 0;
    std::optional<std::string> protocol;
    std::optional<std::string> username;
    std::optional<std::string> password;
};

constexpr auto json_record(base::json::Tag<SaveProxyReq>) {
    namespace j = base::json;
    using R = SaveProxyReq;
    return j::record<R>("struct SaveProxyReq", j::field<&R::tag>("tag"), j::field<&R::server>("server"),
                        j::field<&R::port>("port"), j::field<&R::protocol>("protocol"),
                        j::field<&R::username>("username"), j::field<&R::password>("password"));
}

// The body of select and delete.
struct TagReq {
    std::string tag;
};

constexpr auto json_record(base::json::Tag<TagReq>) {
    return base::json::record<TagReq>("struct SelectProxyReq", base::json::field<&TagReq::tag>("tag"));
}

struct TestProxyRequest {
    std::string server = base::kLocalProxyHost;
    std::uint16_t port = base::kLocalProxyPort;
    std::optional<std::string> protocol = "SOCKS5";
};

constexpr auto json_record(base::json::Tag<TestProxyRequest>) {
    namespace j = base::json;
    using R = TestProxyRequest;
    return j::record<R>("struct TestProxyRequest", j::field<&R::server>("server"), j::field<&R::port>("port"),
                        j::field<&R::protocol>("protocol"));
}

std::string protocol_text(const std::optional<std::string>& protocol) {
    return base::to_uppercase(protocol.value_or("SOCKS5"));
}

bool has_outbound(const proto::CorvantaConfig& config, std::string_view tag) {
    return std::any_of(config.outbounds.begin(), config.outbounds.end(), [&](const auto& o) { return o.tag == tag; });
}

constexpr RefusalForm kForm = RefusalForm::message_first;

// A body that does not read as the route's record. Every client waits for a
// reply; a closed connection would leave it guessing.
RouteOutcome format_error() { return RouteOutcome::reply(ApiReply(success_body(false, "请求格式错误"))); }

RouteOutcome saved_reply(EditStep done, const std::string& success_message) {
    if (auto answer = unless_saved(std::move(done), kForm)) return std::move(*answer);
    return RouteOutcome::reply(ApiReply(success_body(true, success_message)));
}

}  // namespace

RouteTask handle_proxy_save(ApiState& state, const HttpRequest& request) {
    auto req = base::json::read<SaveProxyReq>(request.body);
    if (!req) co_return format_error();

    EditAttempt attempt = [&](proto::CorvantaConfig& config) -> base::Awaitable<EditStep> {
        const std::string protocol = protocol_text(req->protocol);
        co_await state.failover->upsert_node(req->tag, req->server, req->port, protocol);

        proto::ProxyServer server{req->server, req->port, req->username, req->password};
        auto outbound = protocol.find("HTTP") != std::string::npos ? proto::OutboundProtocol::http(std::move(server))
                                                                   : proto::OutboundProtocol::socks5(std::move(server));
        auto& outbounds = config.outbounds;
        auto it = std::find_if(outbounds.begin(), outbounds.end(), [&](const auto& o) { return o.tag == req->tag; });
        if (it != outbounds.end()) {
            // What the file holds beside the keys the request sets stays.
            outbound.unknown = std::move(it->protocol.unknown);
            it->protocol = std::move(outbound);
        } else {
            outbounds.push_back({req->tag, std::move(outbound)});
        }
        co_return co_await commit_outbound_edit(state, config);
    };
    co_return saved_reply(co_await edit_config(state, request, kForm, attempt), "节点【" + req->tag + "】配置已保存并实时生效。");
}

RouteTask handle_proxy_select(ApiState& state, const HttpRequest& request) {
    auto req = base::json::read<TagReq>(request.body);
    if (!req) co_return format_error();

    EditAttempt attempt = [&](proto::CorvantaConfig& config) -> base::Awaitable<EditStep> {
        // A tag that names neither a node nor an outbound would leave no node
        // active and silently stop the failover: refuse it, changing nothing.
        auto nodes = co_await state.failover->nodes();
        const bool is_node = std::any_of(nodes.begin(), nodes.end(), [&](const auto& n) { return n.tag == req->tag; });
        if (!is_node && !has_outbound(config, req->tag)) {
            co_return RouteOutcome::reply(ApiReply(success_body(false, "未找到节点【" + req->tag + "】")));
        }
        // The primary it replaces gives up its place among the outbounds: the
        // active node's outbound, or, when no node is active because an
        // outbound that is no proxy was made the primary, the first outbound.
        auto active = std::find_if(nodes.begin(), nodes.end(), [](const auto& n) { return n.active; });
        std::string previous;
        if (active != nodes.end()) previous = active->tag;
        else if (!config.outbounds.empty()) previous = config.outbounds.front().tag;
        co_await state.failover->set_active(req->tag);
        co_return co_await promote_outbound(state, config, previous, req->tag);
    };
    co_return saved_reply(co_await edit_config(state, request, kForm, attempt), "已切换主力出站节点为【" + req->tag + "】并实时生效");
}

RouteTask handle_proxy_delete(ApiState& state, const HttpRequest& request) {
    auto req = base::json::read<TagReq>(request.body);
    if (!req) co_return format_error();

    EditAttempt attempt = [&](proto::CorvantaConfig& config) -> base::Awaitable<EditStep> {
        co_await state.failover->remove_node(req->tag);
        auto& outbounds = config.outbounds;
        auto it = std::find_if(outbounds.begin(), outbounds.end(), [&](const auto& o) { return o.tag == req->tag; });
        if (it == outbounds.end()) co_return base::VoidResult{};
        outbounds.erase(it);
        co_return co_await commit_outbound_edit(state, config);
    };
    co_return saved_reply(co_await edit_config(state, request, kForm, attempt), "节点【" + req->tag + "】已删除");
}

RouteTask handle_proxy_test_all(ApiState& state, const HttpRequest&) {
    auto outcome = co_await state.failover->test_all_nodes();
    std::string message = outcome.event ? "已触发高可用自动容灾转移并实时生效。" : "全量节点并发测速已完成。";
    bool success = true;
    if (outcome.event) {
        auto saved = co_await promote_switched_node(state, outcome.event->from_tag, outcome.event->to_tag);
        if (!saved) {
            message = saved.error().one_line();
            success = false;
        }
    }
    co_return RouteOutcome::reply(ApiReply(health::probe_pass_text(outcome.nodes, outcome.event, message, success)));
}

base::Awaitable<std::string> proxy_test_all_refusal(ApiState&, std::string reason) {
    co_return health::probe_pass_text({}, std::nullopt, reason, false);
}

RouteTask handle_proxy_list(ApiState& state, const HttpRequest&) {
    auto nodes = co_await state.failover->nodes();
    co_return RouteOutcome::reply(ApiReply(base::json::text(nodes)));
}

RouteTask handle_proxy_test(ApiState& state, const HttpRequest& request) {
    auto req = base::json::read<TestProxyRequest>(request.body);
    const TestProxyRequest probe = req ? std::move(req).value() : TestProxyRequest{};
    // Any address may be asked for, not only a node's (whose bypass route
    // keeps it out of the capture): by the direct path, a closed port is
    // reported closed instead of answered by our own capture, and a name is
    // not answered with a fake address by our own DNS. Success means a proxy
    // of the kind asked for answered there, not only that the port is open:
    // the user saves a node on what this says.
    auto result = co_await health::probe_proxy(probe.server, probe.port, protocol_text(probe.protocol),
                                               state.failover->probe_limits(), state.runtime->direct());
    co_return RouteOutcome::reply(ApiReply(base::json::text(result)));
}

base::Awaitable<std::string> proxy_test_failure(ApiState&, std::string reason) {
    co_return base::json::text(health::ProbeResult{false, 0.0, std::move(reason)});
}

RouteTask handle_cluster_nodes(ApiState& state, const HttpRequest&) {
    co_return RouteOutcome::reply(ApiReply(health::cluster_nodes_text(state.hub->list_nodes())));
}

}  // namespace corvanta::control
