#include "engine/outbound_bypass.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log_text.hpp"
#include "engine/engine_log.hpp"
#include "sniffer/process_sniffer.hpp"

namespace corvanta::engine {
namespace {

std::vector<base::IpAddr> resolve_with_system(const std::string& host, std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    std::error_code ec;
    auto results = resolver.resolve(host, std::to_string(port), ec);
    std::vector<base::IpAddr> out;
    if (ec) return out;
    for (const auto& entry : results) {
        auto a = entry.endpoint().address();
        if (a.is_v4()) {
            out.emplace_back(base::Ipv4Addr::from_u32(a.to_v4().to_uint()));
        } else {
            out.emplace_back(base::Ipv6Addr(a.to_v6().to_bytes()));
        }
    }
    return out;
}

// A proxy server's route that could not be added only costs that server its
// bypass (our own sockets are bound to the physical card anyway); it is
// reported and the others still go in.
void add_server_route(RouteManager& routes, const std::string& address, std::uint32_t if_index,
                      std::string_view gateway) {
    if (auto added = routes.add_bypass_route(address, if_index, gateway); !added)
        lg().warn("添加代理服务器直连旁路路由失败: {}", added.error().debug());
}

}  // namespace

bool is_local_proxy_server(std::string_view server) {
    return server == "127.0.0.1" || server == "localhost" || server == "::1";
}

void add_outbound_bypass_routes(RouteManager& routes, const proto::CorvantaConfig& config, std::uint32_t if_index,
                                std::string_view gateway) {
    std::unique_ptr<sniffer::ProcessSniffer> owners;  // made only when a local proxy needs it
    BypassLookups lookups{
        [&](std::uint16_t port) {
            if (!owners) owners = sniffer::create_sniffer();
            return owners->upstream_ips_for_port(port);
        },
        &resolve_with_system,
    };
    add_outbound_bypass_routes(routes, config, if_index, gateway, lookups);
}

void add_outbound_bypass_routes(RouteManager& routes, const proto::CorvantaConfig& config, std::uint32_t if_index,
                                std::string_view gateway, const BypassLookups& lookups) {
    for (const auto& outbound : config.outbounds) {
        if (!outbound.protocol.is_proxy()) continue;
        const auto& server = outbound.protocol.proxy.server;
        const auto port = outbound.protocol.proxy.port;

        if (is_local_proxy_server(server)) {
            auto peers = lookups.upstream_ips(port);
            std::vector<std::string> texts;
            for (const auto& a : peers) texts.push_back(a.to_string());
            lg().info("根据出站配置 [{}] (本地端口 {}) 动态探测到上游远端 VPS: [{}]", base::loggable(outbound.tag), port,
                      fmt::join(texts, ", "));
            for (const auto& a : peers) add_server_route(routes, a.to_string(), if_index, gateway);
        } else if (auto v4 = base::Ipv4Addr::parse(server)) {
            add_server_route(routes, v4->to_string(), if_index, gateway);
        } else {
            for (const auto& a : lookups.resolve(server, port)) {
                if (a.is_v4()) add_server_route(routes, a.v4().to_string(), if_index, gateway);
            }
        }
    }
}

}  // namespace corvanta::engine
