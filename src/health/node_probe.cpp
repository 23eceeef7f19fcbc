#include "health/node_probe.hpp"

#include <array>
#include <cmath>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/error.hpp"

namespace corvanta::health {
namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;

// One connection attempt that may outlive the probe waiting for it: name
// resolution through the system resolver cannot be interrupted, so the probe
// stops waiting at its limit and leaves the attempt to finish on its own.
// Everything here is touched only on the probe's strand.
struct ConnectAttempt {
    explicit ConnectAttempt(const Strand& strand) : resolver(strand), socket(strand), signal(strand) {}
    tcp::resolver resolver;
    tcp::socket socket;
    asio::steady_timer signal;  // cancelled when the attempt has ended
    bool finished = false;
    bool abandoned = false;  // the limit passed first; nobody waits any more
    std::error_code error;
    Clock::time_point connected_at;
};

asio::awaitable<void> run_attempt(std::shared_ptr<ConnectAttempt> a, std::string host, std::string port) {
    std::error_code ec;
    auto endpoints = co_await a->resolver.async_resolve(host, port, tcp::resolver::flags(),
                                                        asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && endpoints.empty()) ec = asio::error::host_not_found;
    if (!ec) {
        // Each address in turn until one accepts; the last failure counts.
        for (const auto& entry : endpoints) {
            if (a->abandoned) break;
            std::error_code ignored;
            a->socket.close(ignored);
            co_await a->socket.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) {
                a->connected_at = Clock::now();
                break;
            }
        }
    }
    a->error = ec;
    a->finished = true;
    a->signal.cancel();
}

ProbeResult success(Clock::time_point start, Clock::time_point end, const char* message) {
    return ProbeResult{true, probe_latency_ms(end - start), message};
}

ProbeResult failure(std::string message) { return ProbeResult{false, 0.0, std::move(message)}; }

asio::awaitable<ProbeResult> probe_on_strand(Strand strand, std::string server, std::uint16_t port,
                                             std::string protocol, ProbeLimits limits) {
    const auto start = Clock::now();
    const bool http = probe_treats_as_http(protocol);

    auto attempt = std::make_shared<ConnectAttempt>(strand);
    attempt->signal.expires_after(limits.connect);
    asio::co_spawn(strand, run_attempt(attempt, server, std::to_string(port)), asio::detached);
    std::error_code wait_ec;
    co_await attempt->signal.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
    if (!attempt->finished) {
        attempt->abandoned = true;
        attempt->resolver.cancel();
        std::error_code ignored;
        attempt->socket.close(ignored);
        co_return failure(probe_message::kTimeout);
    }
    if (attempt->error) {
        co_return failure(probe_message::kRefusedPrefix + base::Error::from_error_code(attempt->error).message());
    }
    tcp::socket socket = std::move(attempt->socket);

    if (http) co_return success(start, attempt->connected_at, probe_message::kHttpReady);

    static constexpr std::array<std::uint8_t, 3> kGreeting{0x05, 0x01, 0x00};
    std::error_code write_ec;  // a failed write shows in the read that follows
    co_await asio::async_write(socket, asio::buffer(kGreeting), asio::redirect_error(asio::use_awaitable, write_ec));

    using namespace asio::experimental::awaitable_operators;
    std::array<std::uint8_t, 2> reply{};
    std::error_code read_ec;
    std::error_code timer_ec;
    asio::steady_timer limit(strand, limits.socks_reply);
    auto first = co_await (asio::async_read(socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, read_ec)) ||
                           limit.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
    const auto end = Clock::now();
    std::error_code ignored;
    socket.close(ignored);

    if (first.index() != 0 || read_ec) co_return success(start, end, probe_message::kTcpOnly);
    if (reply[0] == 0x05 && (reply[1] == 0x00 || reply[1] == 0x02)) {
        co_return success(start, end, probe_message::kSocks5Ok);
    }
    co_return success(start, end, probe_message::kPortAnswers);
}

}  // namespace

bool probe_treats_as_http(std::string_view protocol) {
    // Upper-casing can turn no other character into these ASCII letters, so
    // an ASCII comparison decides the same as a full Unicode one.
    std::string upper(protocol);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper.find("HTTP") != std::string::npos;
}

double probe_latency_ms(std::chrono::steady_clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double ms = std::round(seconds * 10000.0) / 10.0;
    return ms <= 0.1 ? 0.1 : ms;
}

asio::awaitable<ProbeResult> probe_node(std::string server, std::uint16_t port, std::string protocol,
                                        ProbeLimits limits) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(
        strand, probe_on_strand(strand, std::move(server), port, std::move(protocol), limits), asio::use_awaitable);
}

}  // namespace corvanta::health
