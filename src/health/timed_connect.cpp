/*
 * Runs a connection attempt as a coroutine of its own while the caller waits on a timer that
 * serves both as time limit and as completion signal. The attempt resolves the host, tries the
 * addresses and reports through `finish`, which cancels the timer and so wakes the caller. Both
 * sides hold the ConnectAttempt by shared_ptr, so it outlives whichever of them ends first. Its
 * plain flags need no lock because both sides run on the same strand.
 */
#include "health/timed_connect.hpp"

#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/listen_socket.hpp"
#include "proxy/endpoint.hpp"
#include "proxy/physical_connect.hpp"

namespace corvanta::health {
namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// One connection attempt that may outlive the caller waiting for it: name
// resolution cannot be interrupted, so the caller stops waiting at its limit
// and leaves the attempt to finish on its own. Everything here is touched
// only on the strand.
struct ConnectAttempt {
    explicit ConnectAttempt(const ProbeStrand& strand) : resolver(strand), socket(strand), signal(strand) {}
    tcp::resolver resolver;
    tcp::socket socket;
    asio::steady_timer signal;  // cancelled when the attempt has ended
    bool finished = false;
    bool abandoned = false;  // the limit passed first; nobody waits any more
    std::optional<base::Error> error;
    Clock::time_point connected_at;
};

// The result is stored before the timer is cancelled, since the cancelled wait is what sends the
// caller to read it.
void finish(ConnectAttempt& a, std::optional<base::Error> error) {
    a.error = std::move(error);
    a.finished = true;
    a.signal.cancel();
}

// The parameters are taken by value because this coroutine may still be running after
// connect_within has returned.
asio::awaitable<void> run_attempt(std::shared_ptr<ConnectAttempt> a, std::string host, std::uint16_t port,
                                  proxy::DirectPathHandle direct) {
    std::vector<tcp::endpoint> endpoints;
    if (direct) {
        auto found = co_await proxy::resolve_via_physical_nic(*direct, host, port);
        if (!found) {
            finish(*a, std::move(found).error());
            co_return;
        }
        endpoints.push_back(proxy::to_tcp_endpoint(*found));
    } else {
        std::error_code ec;
        auto results = co_await a->resolver.async_resolve(host, std::to_string(port), tcp::resolver::flags(),
                                                          asio::redirect_error(asio::use_awaitable, ec));
        // An empty list without an error would skip the loop below and end as a success with no
        // connection, so it is made an error here.
        if (!ec && results.empty()) ec = asio::error::host_not_found;
        if (ec) {
            finish(*a, base::Error::from_error_code(ec));
            co_return;
        }
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    // Each address in turn until one accepts; the last failure counts.
    const std::uint32_t card_index = direct ? direct->card.index() : 0;
    std::error_code ec;
    for (const auto& endpoint : endpoints) {
        // After the limit the caller has closed the socket. Without this test the loop would open
        // it again for the next address.
        if (a->abandoned) break;
        std::error_code ignored;
        // A failed connect leaves the socket open, and open() fails on a socket that is already
        // open.
        a->socket.close(ignored);
        a->socket.open(endpoint.protocol(), ec);
        if (ec) continue;
        (void)platform::keep_from_children(static_cast<platform::NativeSocket>(a->socket.native_handle()));
        // The tie belongs to the newly opened socket and has to be in place before the connect, so
        // it is made again for each address.
        proxy::tie_to_physical_card(a->socket, card_index, proxy::from_asio_address(endpoint.address()));
        co_await a->socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            // Taken here and not in the caller, so that the time until the caller resumes is not
            // counted.
            a->connected_at = Clock::now();
            break;
        }
    }
    finish(*a, ec ? std::optional(base::Error::from_error_code(ec)) : std::nullopt);
}

}  // namespace

asio::awaitable<TimedConnect> connect_within(ProbeStrand strand, std::string host, std::uint16_t port,
                                             std::chrono::steady_clock::duration limit, proxy::DirectPathHandle direct) {
    auto attempt = std::make_shared<ConnectAttempt>(strand);
    // The limit starts to run before the attempt is spawned, so name resolution counts against it.
    attempt->signal.expires_after(limit);
    asio::co_spawn(strand, run_attempt(attempt, std::move(host), port, std::move(direct)), asio::detached);
    std::error_code wait_ec;
    co_await attempt->signal.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
    TimedConnect out;
    // The flag decides, not `wait_ec`: the timer may expire just as the attempt ends, and a
    // finished attempt then still counts.
    if (!attempt->finished) {
        attempt->abandoned = true;
        attempt->resolver.cancel();
        std::error_code ignored;
        // Closing aborts a connect in progress. The attempt then resumes with an error, sees
        // `abandoned` and ends.
        attempt->socket.close(ignored);
        out.timed_out = true;
        co_return out;
    }
    if (attempt->error) {
        out.error = attempt->error;
        co_return out;
    }
    out.socket.emplace(std::move(attempt->socket));
    out.connected_at = attempt->connected_at;
    co_return out;
}

}  // namespace corvanta::health
