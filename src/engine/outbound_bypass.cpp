#include "engine/outbound_bypass.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "base/log_text.hpp"
#include "base/service_constants.hpp"
#include "engine/capture_setup.hpp"
#include "engine/engine_log.hpp"
#include "proxy/local_proxies.hpp"

namespace corvanta::engine {
namespace {

// A proxy server's route that could not be added only costs that server its
// bypass (our own sockets are bound to the physical card anyway); it is
// reported and the others still go in.
void add_server_route(RouteManager& routes, const std::string& address, std::uint32_t if_index,
                      std::string_view gateway) {
    if (auto added = routes.add_bypass_route(address, if_index, gateway); !added)
        lg().warn("添加代理服务器直连旁路路由失败: {}", added.error().debug());
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The host route's prefix of an address, as the route manager records it.
std::string host_prefix(const base::Ipv4Addr& address) { return address.to_string() + "/32"; }

// The addresses that need a host route, in the order of the outbounds, each
// once, without those that must not get one.
std::vector<base::Ipv4Addr> wanted_servers(const proto::CorvantaConfig& config, const BypassLookups& lookups) {
    const std::optional<base::Ipv4Addr> adapter = base::Ipv4Addr::parse(adapter_ip_text(config.tun.address));
    std::vector<base::Ipv4Addr> wanted;
    const auto want = [&](const base::Ipv4Addr& address) {
        if (auto why = no_bypass_reason(address, adapter)) {
            lg().info("不为 {} 添加直连旁路路由: {}", address.to_string(), *why);
        } else if (std::find(wanted.begin(), wanted.end(), address) == wanted.end()) {
            wanted.push_back(address);
        }
    };
    for (const auto& outbound : config.outbounds) {
        if (!outbound.protocol.is_proxy()) continue;
        const auto& server = outbound.protocol.proxy.server;
        const auto port = outbound.protocol.proxy.port;

        if (proxy::is_local_proxy(outbound)) {
            lg().info("出站配置 [{}] 的代理运行在本机 (本地端口 {}): 该代理进程自身发出的连接在引擎内直连，不添加旁路路由",
                      base::loggable(outbound.tag), port);
        } else if (auto v4 = base::Ipv4Addr::parse(server)) {
            want(*v4);
        } else {
            for (const auto& a : lookups.resolve(server, port)) {
                if (a.is_v4()) want(a.v4());
            }
        }
    }
    return wanted;
}

}  // namespace

std::optional<std::string_view> no_bypass_reason(const base::Ipv4Addr& address,
                                                 const std::optional<base::Ipv4Addr>& adapter) {
    if (base::in_fake_ip_range(address)) return "它属于 Fake-IP 地址段";
    if (adapter && (address.to_u32() >> 8) == (adapter->to_u32() >> 8)) return "它属于虚拟网卡所在网段";
    if (address.is_loopback() || address.is_unspecified()) return "它是本机回环或未指定地址";
    if (address.octets()[0] >= 224) return "它是组播、广播或保留地址";
    return std::nullopt;
}

void add_outbound_bypass_routes(SharedRouteManager& shared, const proto::CorvantaConfig& config,
                                std::uint32_t if_index, std::string_view gateway, const BypassLookups& lookups) {
    std::vector<std::string> wanted_prefixes;
    const std::vector<base::Ipv4Addr> wanted = wanted_servers(config, lookups);
    for (const auto& a : wanted) wanted_prefixes.push_back(host_prefix(a));
    RouteManager& routes = shared.routes;
    for (const auto& cidr : shared.server_routes) {
        if (contains(wanted_prefixes, cidr) || !routes.has_bypass_route(cidr)) continue;
        lg().info("出站配置已不再需要直连旁路路由 {}，正在移除", cidr);
        routes.remove_bypass_route(cidr);
    }
    shared.server_routes.clear();
    for (const auto& a : wanted) {
        const std::string cidr = host_prefix(a);
        // One in place already stays as it is: adding it again would only fail.
        if (!routes.has_bypass_route(cidr)) add_server_route(routes, a.to_string(), if_index, gateway);
        if (routes.has_bypass_route(cidr)) shared.server_routes.push_back(cidr);
    }
}

}  // namespace corvanta::engine
