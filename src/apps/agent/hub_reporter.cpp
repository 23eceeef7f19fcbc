/*
 * Announces the agent to a hub and keeps sending its traffic figures. The reporter task turns
 * records into JSON and hands each one to the POST helper, which resolves the hub, connects and
 * writes the request on a new socket. The registration text is built once and reused for retries,
 * while each heartbeat is built from a new snapshot of the shared statistics. A failed send only
 * costs that record: the task carries on with the next tick.
 */
#include "apps/agent/hub_reporter.hpp"

#include <tuple>

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "apps/agent/address_text.hpp"
#include "apps/agent/fixed_rate_ticker.hpp"
#include "base/asio_await.hpp"
#include "base/logger_of.hpp"
#include "base/log_text.hpp"
#include "platform/environment.hpp"
#include "platform/listen_socket.hpp"

namespace corvanta::apps::agent {

constexpr auto lg = &base::log::logger_of<"corvanta_agent::daemon">;

std::string hub_host_text(std::string_view hub_addr) {
    while (hub_addr.starts_with("http://")) hub_addr.remove_prefix(7);
    while (hub_addr.starts_with("https://")) hub_addr.remove_prefix(8);
    return std::string(hub_addr);
}

// Content-Length counts the bytes of the body, not its characters: a body of {} gives 2, and a
// two-byte UTF-8 letter counts as 2.
std::string hub_request(std::string_view host, std::string_view path, std::string_view body) {
    return fmt::format(
        "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n{}",
        path, host, body.size(), body);
}

// The strings are taken by value because the coroutine may suspend and outlive the caller's
// arguments.
asio::awaitable<base::Result<void>> post_json(std::string hub_addr, std::string path, std::string body) {
    const std::string host = hub_host_text(hub_addr);
    CV_CO_TRY_ASSIGN(auto endpoints, co_await resolve_address_text(host));
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    std::error_code last;
    bool connected = false;
    for (const auto& endpoint : endpoints) {
        std::error_code ignored;
        // The same socket object serves each attempt. It must be closed first, since opening an
        // open socket fails and the next address may be of another family; on the first pass there
        // is nothing to close.
        socket.close(ignored);
        std::error_code ec;
        socket.open(endpoint.protocol(), ec);
        if (!ec) {
            (void)platform::keep_from_children(static_cast<platform::NativeSocket>(socket.native_handle()));
            std::tie(ec) = co_await socket.async_connect(endpoint, base::use_tuple);
        }
        if (!ec) {
            connected = true;
            break;
        }
        // Only the error of the latest attempt is kept, so with several addresses the caller
        // learns why the last one failed.
        last = ec;
    }
    if (!connected) co_return base::io_error(last);
    // asio::buffer does not copy, so the request has to stay alive in this frame until the write
    // completes.
    const std::string request = hub_request(host, path, body);
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(request), base::use_tuple);
    if (ec) co_return base::io_error(ec);
    std::error_code ignored;
    socket.close(ignored);
    co_return base::ok();
}

std::string agent_hostname(const EnvLookup& getenv) {
    if (auto name = getenv("HOSTNAME")) return *name;
    if (auto name = getenv("COMPUTERNAME")) return *name;
    return "linux-probe";
}

proto::AgentRegisterPayload registration_record(const std::string& agent_id, std::string hostname,
                                                std::uint16_t port) {
    return proto::AgentRegisterPayload{agent_id, std::move(hostname), "Windows", "127.0.0.1", port};
}

proto::AgentHeartbeatPayload heartbeat_record(const std::string& agent_id, const StatsSnapshot& snapshot) {
    return proto::AgentHeartbeatPayload{agent_id,
                                        snapshot.active_connections,
                                        snapshot.total_connections,
                                        snapshot.bytes_rx,
                                        snapshot.bytes_tx,
                                        1.2,
                                        snapshot.rx_text,
                                        snapshot.tx_text};
}

asio::awaitable<void> hub_reporter_task(HubReporter r) {
    lg().info("正在连接 Corvanta 控制中枢: {}", base::loggable(r.hub_addr));
    const std::string registration =
        registration_record(r.agent_id, agent_hostname(platform::environment_variable), r.port).to_json();
    bool registered = static_cast<bool>(co_await post_json(r.hub_addr, "/api/agent/register", registration));

    // The schedule starts once the first registration attempt is over, however long that took.
    // With a period of 5 seconds, ticks fall due 0, 5 and 10 seconds after this point.
    FixedRateTicker ticker(co_await asio::this_coro::executor, r.period);
    // The flag is read only here: if it is cleared during the wait or a send, the current round
    // still finishes first.
    while (r.running->load()) {
        co_await ticker.tick();
        if (!registered) {
            registered = static_cast<bool>(co_await post_json(r.hub_addr, "/api/agent/register", registration));
        }
        const std::string heartbeat = heartbeat_record(r.agent_id, stats_snapshot(*r.stats)).to_json();
        (void)co_await post_json(r.hub_addr, "/api/agent/heartbeat", heartbeat);
    }
}

}  // namespace corvanta::apps::agent
