#include "proxy/relay.hpp"

#include <array>
#include <optional>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "base/asio_await.hpp"
#include "proxy/socket_io.hpp"

namespace corvanta::proxy {
namespace {

using asio::ip::tcp;
using base::io_error;

constexpr std::size_t kBufferSize = 8192;

struct RelayEnds {
    RelayEnds(std::unique_ptr<ProxyStream> c, tcp::socket u) : client(std::move(c)), upstream(std::move(u)) {}
    std::unique_ptr<ProxyStream> client;
    tcp::socket upstream;
};

// What one direction ends with (co_spawn needs a default-constructible value).
struct DirectionResult {
    DirectionResult() = default;
    DirectionResult(std::uint64_t n) : bytes(n) {}
    DirectionResult(base::Error e) : error(std::move(e)) {}
    explicit operator bool() const { return !error; }
    std::uint64_t bytes = 0;
    std::optional<base::Error> error;
};

asio::awaitable<DirectionResult> copy_upload(std::shared_ptr<RelayEnds> ends) {
    std::array<std::byte, kBufferSize> buf;
    std::uint64_t total = 0;
    for (;;) {
        auto n = co_await ends->client->read(buf);
        if (!n) co_return DirectionResult(std::move(n).error());
        if (*n == 0) break;
        WriteBuffer pending(buf.data(), *n);
        while (!pending.empty()) {
            auto written = co_await write_some_now(ends->upstream, pending);
            if (!written) co_return DirectionResult(std::move(written).error());
            if (*written == 0) co_return DirectionResult(base::Error(kWriteZeroMessage));
            pending = pending.subspan(*written);
        }
        total += *n;
    }
    // Pass the client's end of stream on to the upstream.
    std::error_code ec;
    ends->upstream.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return io_error(ec);
    co_return total;
}

asio::awaitable<base::Result<void>> write_all_to_client(ProxyStream& client, WriteBuffer data) {
    while (!data.empty()) {
        auto n = co_await client.write(data);
        if (!n) co_return std::move(n).error();
        if (*n == 0) co_return base::Error(kWriteZeroMessage);
        data = data.subspan(*n);
    }
    co_return base::ok();
}

asio::awaitable<DirectionResult> copy_download(std::shared_ptr<RelayEnds> ends) {
    std::array<std::byte, kBufferSize> buf;
    std::uint64_t total = 0;
    for (;;) {
        auto got = co_await read_some_now(ends->upstream, buf);
        if (!got) co_return DirectionResult(std::move(got).error());
        const std::size_t n = *got;
        if (n == 0) break;
        auto w = co_await write_all_to_client(*ends->client, WriteBuffer(buf.data(), n));
        if (!w) co_return DirectionResult(std::move(w).error());
        total += n;
        // Flush when the upstream has nothing more ready: a short read means
        // its receive queue was drained; after a full one, ask.
        std::error_code avail_ec;
        if (n < buf.size() || ends->upstream.available(avail_ec) == 0) {
            auto f = co_await ends->client->flush();
            if (!f) co_return DirectionResult(std::move(f).error());
        }
    }
    auto f = co_await ends->client->flush();
    if (!f) co_return DirectionResult(std::move(f).error());
    // Pass the upstream's end of stream on to the client.
    auto s = co_await ends->client->shutdown();
    if (!s) co_return DirectionResult(std::move(s).error());
    co_return total;
}

// Cancels the other direction as soon as one fails.
struct CancelOnFailure {
    asio::cancellation_type_t operator()(const std::exception_ptr& ex, const DirectionResult& r) const {
        return (ex || !r) ? asio::cancellation_type::terminal : asio::cancellation_type::none;
    }
};

base::Error failure_of(const std::exception_ptr& ex, DirectionResult& r) {
    if (ex) {
        try {
            std::rethrow_exception(ex);
        } catch (const std::system_error& e) {
            return io_error(e.code());
        } catch (const std::exception& e) {
            return base::Error(e.what());
        }
    }
    return std::move(*r.error);
}

}  // namespace

asio::awaitable<base::Result<RelayCounts>> relay_both_ways(std::unique_ptr<ProxyStream> client, tcp::socket upstream) {
    auto ends = std::make_shared<RelayEnds>(std::move(client), std::move(upstream));
    // Both directions run on one strand: they share the client stream, and
    // the caller's executor may be a multi-threaded pool.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto [order, up_ex, up, down_ex, down] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(strand, copy_upload(ends), asio::experimental::deferred),
            asio::co_spawn(strand, copy_download(ends), asio::experimental::deferred))
            .async_wait(CancelOnFailure{}, asio::use_awaitable);

    base::Result<RelayCounts> result = RelayCounts{};
    bool up_failed = up_ex || !up;
    bool down_failed = down_ex || !down;
    if (up_failed || down_failed) {
        // The first direction to complete with a failure decides.
        bool up_first = order[0] == 0;
        if (up_failed && (up_first || !down_failed)) {
            result = failure_of(up_ex, up);
        } else {
            result = failure_of(down_ex, down);
        }
    } else {
        result = RelayCounts{up.bytes, down.bytes};
    }
    std::error_code ignored;
    ends->upstream.close(ignored);
    ends->client.reset();
    co_return result;
}

}  // namespace corvanta::proxy
