#include "proxy/direct_outbound.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log_limit.hpp"
#include "base/log_text.hpp"
#include "base/logger_of.hpp"
#include "base/service_constants.hpp"
#include "proxy/own_host.hpp"
#include "proxy/physical_connect.hpp"
#include "proxy/relay.hpp"

namespace corvanta::proxy {

namespace {

constexpr auto lg = &base::log::logger_of<"corvanta_proxy::direct">;

// A target on this computer: a captured flow would reach it with our rights
// and from our own process (the control API trusts both), so it is closed.
// Any local program can ask for one at will: the lines are limited.
base::Error refuse_this_computer(const std::string& shown) {
    static base::log::LogLimit lines;
    lines.warn(lg(), "拦截到指向本机的直连请求: {}，已拒绝", shown);
    return base::Error(fmt::format("拒绝直连本机地址: {}", shown));
}

base::Error refuse_this_computer(const std::string& target_text, const base::SocketAddr& destination) {
    const std::string addr = destination.to_string();
    return refuse_this_computer(target_text == addr ? addr : fmt::format("{} ({})", target_text, addr));
}

// The upstream connection of a direct flow: the destination (resolved when
// it is a domain) connected through the physical card. A coroutine of its
// own, so that its records are gone while the flow relays, which for an idle
// connection is most of its life.
asio::awaitable<base::Result<asio::ip::tcp::socket>> connect_direct(const DirectPath& path,
                                                                     const proto::TargetAddr& target) {
    // The target names a host that an application chose: it reaches log
    // lines, and the error texts that are logged, escaped.
    const std::string target_text = base::loggable(target.to_string());
    lg().debug("直连建立出站 TCP 连接: {}", target_text);

    base::SocketAddr destination;
    if (target.is_socket()) {
        destination = target.socket();
        if (base::in_fake_ip_range(destination.ip)) {
            // Connecting would send the flow back into the adapter.
            const std::string addr = destination.to_string();
            static base::log::LogLimit lines;
            lines.warn(lg(), "拦截到未映射的残留 Fake-IP 直连请求: {}，已安全拒绝以防回环", addr);
            co_return base::Error(fmt::format("拒绝连接未映射的 Fake-IP 地址: {}", addr));
        }
    } else {
        const auto& d = target.domain();
        // "localhost" and address texts are this computer before any DNS.
        if (names_this_computer(target)) co_return refuse_this_computer(target_text);
        auto resolved = co_await resolve_via_physical_nic(path, d.host, d.port);
        if (!resolved) {
            // Without this line the application just sees its connection
            // close, seconds later, and nobody can tell why. Any program can
            // ask for such names at will: the lines are limited.
            static base::log::LogLimit unresolved;
            unresolved.warn(lg(), "直连目标域名 {}:{} 解析失败，连接已关闭: {}", base::loggable(d.host), d.port,
                            base::loggable(resolved.error().root_cause()));
            co_return std::move(resolved).error().context(
                fmt::format("直连解析目标域名 {}:{} 失败", base::loggable(d.host), d.port));
        }
        destination = *resolved;
    }
    if (is_this_computer(destination.ip)) co_return refuse_this_computer(target_text, destination);

    auto remote = co_await connect_via_physical_nic(path.card, destination);
    if (!remote) {
        co_return std::move(remote).error().context(
            fmt::format("直连连接目标 {} ({}) 失败", target_text, destination.to_string()));
    }
    co_return std::move(*remote);
}

}  // namespace

asio::awaitable<base::Result<void>> DirectOutbound::handle(std::unique_ptr<ProxyStream> stream,
                                                           const proto::TargetAddr& target) const {
    auto remote = co_await connect_direct(*path_, target);
    if (!remote) co_return std::move(remote).error();
    auto counts = co_await relay_both_ways(std::move(stream), std::move(*remote));
    if (!counts) co_return std::move(counts).error();
    lg().trace("直连传输完成: 上行 {} 字节, 下行 {} 字节", counts->upload, counts->download);
    co_return base::ok();
}

asio::awaitable<void> DirectOutbound::start(std::unique_ptr<ProxyStream> stream, const proto::TargetAddr& target,
                                            Finished finished) const {
    auto remote = co_await connect_direct(*path_, target);
    if (!remote) {
        stream.reset();
        finished(std::move(remote).error());
        co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    start_relay(std::move(stream), std::move(*remote), ex,
                [finished = std::move(finished)](base::Result<RelayCounts> counts) {
                    if (!counts) return finished(std::move(counts).error());
                    lg().trace("直连传输完成: 上行 {} 字节, 下行 {} 字节", counts->upload, counts->download);
                    finished(base::ok());
                });
}

}  // namespace corvanta::proxy
