/*
 * Collects facts about the running engine, its capture and the active node, then turns them into a
 * scored JSON report of five checks. `handle_diagnose` does the waiting: it copies what it needs
 * from the configuration under the read lock, asks the runtime, and times a TCP handshake.
 * `diagnose_report` works from those facts alone, so it gives the same text for the same facts.
 */
#include "control/routes/diagnose_routes.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/async_rwlock.hpp"
#include "base/json_text.hpp"
#include "base/service_constants.hpp"
#include "control/routes/status_routes.hpp"
#include "control/server/http_replies.hpp"
#include "control/state/api_state.hpp"
#include "control/state/config_store.hpp"
#include "engine/capture_status.hpp"
#include "engine/fake_ip_pool.hpp"
#include "engine/runtime.hpp"
#include "health/node_probe.hpp"
#include "platform/capture_texts.hpp"

namespace corvanta::control {
namespace {

constexpr auto kHandshakeLimit = std::chrono::milliseconds(800);
// Reported as the latency of a failed handshake, so that item carries a number either way.
constexpr double kFailedLatency = 999.0;

struct Item {
    std::string name;
    std::string tag;
    bool pass = false;
    std::string detail;
    std::optional<double> latency_ms;
};

}  // namespace

std::string diagnose_report(const DiagnoseFacts& f) {
    Item items[5];
    // An engine running without the adapter still passes; the detail text then says it works in
    // the compatibility mode.
    items[0] = {"Wintun 虚拟网卡与核心驱动", "内核层", f.adapter || f.engine,
                f.adapter  ? fmt::format("Wintun 核心驱动已就绪，虚拟网卡 ({}, MTU {}) 实时接管中。", f.adapter_address,
                                         f.adapter_mtu)
                : f.engine ? "网络引擎运行于进程级监听/系统代理兼容模式（未加载 Wintun 驱动或未授予管理员权限）。"
                           : std::string(platform::engine_idle_diagnosis()),
                std::nullopt};
    // Passes unconditionally, since a client that receives this report has reached the control
    // port.
    items[1] = {"本地核心控制端口", "系统层", true, "本地控制中枢 API 正常响应，IPC 通信链路健康。", std::nullopt};
    const bool pool_check = f.adapter || f.fake_ip_count != 0;
    // Any one of adapter, mapped domains or running engine is enough to pass, while the wording
    // depends on the adapter alone.
    items[2] = {"Fake-IP DNS 防污染与地址映射", "解析层", pool_check || f.engine,
                f.adapter ? fmt::format("Fake-IP (198.18.0.0/15) 保留地址池已生效，当前已映射 {} 个活跃域名。",
                                        f.fake_ip_count)
                          : fmt::format("Fake-IP 地址池就绪（当前映射 {} 个域名），需启用 TUN 虚拟网卡以接管全局 DNS。",
                                        f.fake_ip_count),
                std::nullopt};
    const std::string node = fmt::format("节点【{}】({})", f.active_tag, f.active_proxy);
    if (f.handshake) {
        const double seconds = std::chrono::duration<double>(*f.handshake).count();
        // Rounds to one decimal of a millisecond, so the number in the JSON agrees with the text:
        // 0.01234 s becomes 123.4, rounds to 123 and gives 12.3 ms.
        const double latency = std::round(seconds * 1000.0 * 10.0) / 10.0;
        items[3] = {"主力出口节点链路 (" + f.active_tag + ")", "出口层", true,
                    fmt::format("{} 握手成功，时延 {:.1f} ms", node, latency), latency};
    } else {
        items[3] = {"主力出口节点链路 (" + f.active_tag + ")", "出口层", false, node + " 握手超时，建议检查该上游节点",
                    kFailedLatency};
    }
    // Fails only when the adapter is up and no physical card index is known; without capture there
    // is no binding to check.
    items[4] = {"物理网卡绑定与防环路旁路保护", "安全层", f.physical_if_index != 0 || !f.adapter,
                f.physical_if_index != 0
                    ? fmt::format("已锁定物理出口网卡索引 (IfIndex={})，私网回环与直连 UDP DNS 防环路保护已开启。",
                                  f.physical_if_index)
                    : std::string("局域网 (127.0.0.0/8, 192.168.0.0/16, 10.0.0.0/8) 私网旁路规则已加载。"),
                std::nullopt};

    int score = 0;
    // Five items at 20 points make 100. The lowest total is 40: with everything idle and the
    // handshake failed, the control port and the card binding still pass, which gives "error".
    for (const auto& item : items) score += item.pass ? 20 : 0;
    const char* overall = score >= 80 ? "excellent" : score >= 60 ? "warning" : "error";
    // Stricter than `overall`: four passes score 80 and rate "excellent", yet the title still says
    // some items are slow or not ready.
    const char* title = score == 100 ? "系统网络与分流链路状态极佳" : "检测到部分网络项目存在延迟或待就绪";

    base::json::TextWriter out;
    out.begin_object().key("active_proxy").value(f.active_proxy).key("items").begin_array();
    for (const auto& item : items) {
        // The keys are written by hand in ascending order, so a new one has to go in at its
        // alphabetical place. `latency_ms` is left out, not written as null, where an item has
        // none.
        out.begin_object().key("detail").value(item.detail);
        if (item.latency_ms) out.key("latency_ms").value(*item.latency_ms);
        out.key("name").value(item.name).key("pass").value(item.pass).key("tag").value(item.tag).end_object();
    }
    out.end_array().key("overall").value(overall).key("score").value(score).key("title").value(title).end_object();
    return out.take();
}

RouteTask handle_diagnose(ApiState& state, const HttpRequest&) {
    DiagnoseFacts facts;
    // Handshake target when the configuration has no proxy outbound; otherwise the first one found
    // below replaces both values.
    std::string server = base::kLocalProxyHost;
    std::uint16_t port = base::kLocalProxyPort;
    {
        // The inner block ends the read lock before the handshake, so a slow node cannot hold up
        // an edit waiting for the write lock for up to 800 ms. That is why the server and port are
        // copied out.
        auto config = co_await state.config->config.read();
        facts.active_tag = config->outbounds.empty() ? "default" : config->outbounds.front().tag;
        facts.active_proxy = active_proxy_address(*config);
        for (const auto& o : config->outbounds) {
            if (!o.protocol.is_proxy()) continue;
            server = o.protocol.proxy.server;
            port = o.protocol.proxy.port;
            break;
        }
    }
    const engine::Runtime& runtime = *state.runtime;
    // The adapter as the running capture set it up; a capture that is just
    // starting or ending counts as none.
    const auto adapter = runtime.capture().adapter();
    // Needs both an active capture and its adapter. The address and MTU below may be filled in
    // while this is false, but the report prints them only when it is true.
    facts.adapter = runtime.capture_active() && adapter;
    if (adapter) {
        facts.adapter_address = adapter->address;
        facts.adapter_mtu = adapter->mtu;
    }
    facts.engine = runtime.engine_running();
    facts.fake_ip_count = runtime.fake_ip()->len();
    facts.handshake = co_await health::tcp_handshake_time(server, port, kHandshakeLimit);
    facts.physical_if_index = runtime.capture().physical_card();
    co_return RouteOutcome::reply(ApiReply(diagnose_report(facts)));
}

}  // namespace corvanta::control
