#include "apps/agent/socks_server.hpp"

#include <array>
#include <chrono>
#include <span>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/asio_await.hpp"
#include "base/blocking_pool.hpp"
#include "base/log_limit.hpp"
#include "base/logger_of.hpp"
#include "base/log_text.hpp"
#include "base/utf8.hpp"
#include "platform/socket_keepalive.hpp"
#include "proxy/direct_outbound.hpp"
#include "proxy/direct_resolver.hpp"
#include "proxy/endpoint.hpp"
#include "proxy/own_host.hpp"
#include "proxy/socket_io.hpp"
#include "proxy/tcp_proxy_stream.hpp"

namespace corvanta::apps::agent {
namespace {

using asio::ip::tcp;
using base::Error;
using base::Result;
using namespace asio::experimental::awaitable_operators;

constexpr auto lg = &base::log::logger_of<"corvanta_agent::daemon">;

std::uint16_t read_port(const std::array<std::uint8_t, 2>& b) { return std::uint16_t((b[0] << 8) | b[1]); }

// DST.ADDR and DST.PORT of a request with address type `atyp`.
asio::awaitable<Result<proto::TargetAddr>> read_target(tcp::socket& stream, std::uint8_t atyp) {
    std::array<std::uint8_t, 2> port{};
    switch (atyp) {
        case 0x01: {
            std::array<std::uint8_t, 4> ip{};
            CV_CO_TRY(co_await proxy::read_exact(stream, ip));
            CV_CO_TRY(co_await proxy::read_exact(stream, port));
            co_return proto::TargetAddr(base::SocketAddr(base::Ipv4Addr(ip), read_port(port)));
        }
        case 0x03: {
            std::array<std::uint8_t, 1> length{};
            CV_CO_TRY(co_await proxy::read_exact(stream, length));
            std::array<std::uint8_t, 255> name{};
            const std::span<std::uint8_t> used(name.data(), length[0]);
            CV_CO_TRY(co_await proxy::read_exact(stream, used));
            CV_CO_TRY(co_await proxy::read_exact(stream, port));
            std::string_view bytes(reinterpret_cast<const char*>(name.data()), used.size());
            co_return proto::TargetAddr::domain(base::utf8_lossy(bytes), read_port(port));
        }
        case 0x04: {
            std::array<std::uint8_t, 16> ip{};
            CV_CO_TRY(co_await proxy::read_exact(stream, ip));
            CV_CO_TRY(co_await proxy::read_exact(stream, port));
            co_return proto::TargetAddr(base::SocketAddr(base::Ipv6Addr(ip), read_port(port)));
        }
        default:
            co_return Error(fmt::format("不支持的目标地址类型: 0x{:02X}", atyp));
    }
}

// Greeting, method selection, request and destination, as one step.
asio::awaitable<Result<proto::TargetAddr>> read_request(tcp::socket& stream) {
    std::array<std::uint8_t, 2> greeting{};
    CV_CO_TRY(co_await proxy::read_exact(stream, greeting));
    if (greeting[0] != 0x05) co_return Error(fmt::format("非标准 SOCKS5 客户端接入: 0x{:02X}", greeting[0]));
    std::array<std::uint8_t, 255> methods{};
    CV_CO_TRY(co_await proxy::read_exact(stream, std::span<std::uint8_t>(methods.data(), greeting[1])));
    static constexpr std::array<std::uint8_t, 2> kNoAuthentication{0x05, 0x00};
    CV_CO_TRY(co_await proxy::write_all(stream, kNoAuthentication));

    // VER and RSV are not looked at: a client that gets them wrong is served.
    std::array<std::uint8_t, 4> request{};
    CV_CO_TRY(co_await proxy::read_exact(stream, request));
    if (request[1] != 0x01) co_return Error(fmt::format("仅支持 TCP CONNECT 请求指令: 0x{:02X}", request[1]));
    co_return co_await read_target(stream, request[3]);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    (void)co_await timer.async_wait(base::use_tuple);
}

// The handshake must be done within `limit`: a client that connects and
// stays silent would otherwise hold its socket and task for ever.
asio::awaitable<Result<proto::TargetAddr>> read_request_within(tcp::socket& stream, std::chrono::milliseconds limit) {
    auto raced = co_await (read_request(stream) || sleep_for(limit));
    if (raced.index() == 1) co_return Error(kHandshakeTimeoutMessage);
    co_return std::get<0>(std::move(raced));
}

// REP 0x02 (not allowed by the rule set) and 0x04 (host unreachable), bound
// address 0.0.0.0:0.
constexpr std::array<std::uint8_t, 10> kNotAllowed{0x05, 0x02, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 10> kHostUnreachable{0x05, 0x04, 0x00, 0x01, 0, 0, 0, 0, 0, 0};

// Answers a request for this computer with a failure reply and ends the
// connection; the first refusal of each client address is logged.
asio::awaitable<Result<void>> refuse_this_computer(tcp::socket& stream, const base::SocketAddr& peer, bool remote,
                                                   const proto::TargetAddr& target, RefusedClients& refused) {
    const std::string shown = base::loggable(target.to_string());
    const char* who = remote ? "远程客户端" : "本机客户端";
    // (Clients of many addresses would each have a line of their own.)
    static base::log::LogLimit lines;
    if (refused.first_refusal_of(peer.ip)) lines.warn(lg(), "拒绝{} {} 访问本机地址 [{}]", who, peer.ip.to_string(), shown);
    CV_CO_TRY(co_await proxy::write_all(stream, kNotAllowed));
    co_return Error(fmt::format("拒绝{}访问本机地址: {}", who, shown));
}

}  // namespace

Result<void> configure_client_socket(tcp::socket& stream) {
    std::error_code ec;
    stream.set_option(tcp::no_delay(true), ec);
    if (ec) return base::io_error(ec);
    (void)platform::set_tcp_keepalive(static_cast<platform::NativeSocket>(stream.native_handle()),
                                      std::chrono::seconds(15), std::chrono::seconds(5));
    return base::ok();
}

bool peer_is_on_this_computer(const base::IpAddr& peer, const base::IpAddr& local) {
    return peer.is_loopback() || peer == local;
}

namespace {

base::SocketAddr as_ipv4_where_mapped(const base::SocketAddr& end) {
    return base::SocketAddr(end.ip.unmapped(), end.port);
}

}  // namespace

asio::awaitable<Result<void>> handle_socks_client(tcp::socket stream, base::SocketAddr peer, ClientHandles handles,
                                                  std::optional<base::DescriptorBudget::Share> places) {
    (void)configure_client_socket(stream);

    // Before the first read, while the client's socket surely still exists.
    std::optional<proto::ProcessInfo> owner;
    std::error_code ec;
    const tcp::endpoint local = stream.local_endpoint(ec);
    const bool local_client = !ec && peer_is_on_this_computer(peer.ip, proxy::from_asio_address(local.address()));
    ClientOwner places_owner = remote_client_owner(peer.ip);
    if (local_client) {
        sniffer::ProcessSniffer& sniffer = *handles.sniffer;
        // The client's socket: its own end is our peer, its far end us (an
        // IPv4 socket, also when a dual-stack listener sees it mapped).
        const sniffer::SocketEnds client{as_ipv4_where_mapped(peer),
                                         as_ipv4_where_mapped(proxy::from_endpoint(local))};
        // Its account is asked of the socket itself, never of a cache: it
        // decides whose places the client takes.
        auto lookup = [&sniffer, client] {
            return std::pair(sniffer.lookup_by_local_port(client), sniffer.connection_owner(client));
        };
        auto [process, account] = co_await base::run_blocking(base::blocking_pool(), lookup);
        owner = std::move(process);
        places_owner = local_client_owner(account);
    }
    if (places && !charge_client(*places, places_owner)) co_return Error(kOverPlacesMessage);
    const std::string process_name = owner ? owner->name : std::string(kUnknownProcess);

    CV_CO_TRY_ASSIGN(proto::TargetAddr target, co_await read_request_within(stream, handles.handshake_limit));

    // No client reaches this computer through us: a remote one could not
    // otherwise, and a local one would do so with the agent's rights.
    const bool remote = !local_client;
    if (proxy::names_this_computer(target))
        co_return co_await refuse_this_computer(stream, peer, remote, target, *handles.refused);

    proto::FlowMeta flow;
    flow.process = owner;
    flow.source = peer;
    flow.target = target;
    const router::RouteDecision decision = handles.router->route(flow);
    const std::string shown_target = base::loggable(target.to_string());
    // The line names the outbound that carries the connection: "local-socks"
    // or a tag that is gone stands for the first proxy outbound. (Without
    // one, the warning that follows names the rule's tag.)
    const std::string forwarded_to = handles.dispatcher->resolved_tag(decision.outbound).value_or(decision.outbound);
    // One line per client connection, which a client opens at will.
    static base::log::LogLimit capture_lines;
    capture_lines.info(lg(), "[Agent 捕获] 进程=[{}] (源 {}) -> 目标 [{}] | 命中: [{}] -> 转发: [{}]",
                       base::loggable(process_name), peer.to_string(), shown_target,
                       base::loggable(decision.rule_name), base::loggable(forwarded_to));

    proxy::OutboundHandle outbound = handles.dispatcher->get(decision.outbound);
    // A name is resolved here for the direct outbound, and the address it
    // gave is the one connected to: a name that resolves to this computer
    // is refused with a reply, and a second answer cannot differ.
    proto::TargetAddr connect_to = flow.target;
    const auto* direct = dynamic_cast<const proxy::DirectOutbound*>(outbound.get());
    if (target.is_domain() && direct != nullptr) {
        // The outbound's own resolver: the same cache its connects use.
        auto resolved =
            co_await proxy::resolve_via_physical_nic(*direct->path(), target.domain().host, target.domain().port);
        if (!resolved) {
            CV_CO_TRY(co_await proxy::write_all(stream, kHostUnreachable));
            co_return std::move(resolved).error();
        }
        if (proxy::is_this_computer(resolved->ip))
            co_return co_await refuse_this_computer(stream, peer, remote, target, *handles.refused);
        connect_to = proto::TargetAddr(*resolved);
    }

    // Success is confirmed before the outbound connects: a client learns of
    // a target that cannot be reached only by the close.
    static constexpr std::array<std::uint8_t, 10> kSucceeded{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    CV_CO_TRY(co_await proxy::write_all(stream, kSucceeded));
    handles.stats->connection_opened();

    const std::string label = fmt::format("{} -> {}", base::loggable(process_name), shown_target);
    if (!outbound) {
        static base::log::LogLimit lines;
        lines.warn(lg(), "未检索到目标出站节点策略: {}", base::loggable(decision.outbound));
        handles.stats->connection_closed();
        co_return Error(fmt::format("未找到出站策略: {}", decision.outbound));
    }
    auto client = std::make_unique<proxy::TcpProxyStream>(std::move(stream));
    // Its places go with the stream, which may give them back early once
    // it is an idle half-closed relay.
    if (places) client->keep(std::move(*places));
    auto relayed = co_await outbound->handle(std::move(client), connect_to);
    handles.stats->connection_closed();
    if (!relayed) {
        handles.stats->connection_failed();
        static base::log::LogLimit lines;
        lines.warn(lg(), "流分流异常 [{}]: {}", label, base::loggable(relayed.error().message()));
        co_return std::move(relayed).error();
    }
    co_return base::ok();
}

namespace {

asio::awaitable<void> client_task(tcp::socket stream, base::SocketAddr peer, ClientHandles handles,
                                  base::DescriptorBudget::Share places) {
    auto ended = co_await handle_socks_client(std::move(stream), peer, std::move(handles), std::move(places));
    if (!ended) lg().debug("连接处理结束 [{}]: {}", peer.to_string(), base::loggable(ended.error().message()));
}

}  // namespace

void spawn_socks_client(tcp::socket stream, base::SocketAddr peer, ClientHandles handles,
                        base::DescriptorBudget::Share places) {
    auto executor = stream.get_executor();
    asio::co_spawn(executor, client_task(std::move(stream), peer, std::move(handles), std::move(places)),
                   asio::detached);
}

}  // namespace corvanta::apps::agent
