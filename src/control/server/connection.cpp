#include "control/server/connection.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <variant>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "base/asio_await.hpp"
#include "base/logger_of.hpp"
#include "control/server/http_framing.hpp"
#include "control/server/http_replies.hpp"
#include "control/server/request_origin_check.hpp"
#include "proxy/endpoint.hpp"

namespace corvanta::control {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using base::io_error;
using base::use_tuple;

constexpr auto lg = &base::log::logger_of<"corvanta_core::api_server">;

// Reads while `wanted` holds; `ended` is set at end of stream.
template <class Wanted>
asio::awaitable<base::VoidResult> read_while(tcp::socket& stream, RequestBuffer& buffer, Wanted wanted, bool& ended) {
    std::array<char, kReadChunkSize> chunk{};
    while (!ended && wanted()) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), use_tuple);
        if (ec == asio::error::eof || (!ec && n == 0)) {
            ended = true;
            break;
        }
        if (ec) co_return io_error(ec);
        buffer.append(std::string_view(chunk.data(), n));
    }
    co_return base::VoidResult{};
}

// Reads and drops up to `bytes` more after our side has been shut down,
// until the client's end of stream.
asio::awaitable<base::VoidResult> drain(tcp::socket& stream, std::uint64_t bytes) {
    std::error_code ignored;
    stream.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, kReadChunkSize> chunk{};
    while (bytes > 0) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), use_tuple);
        if (ec || n == 0) break;
        bytes -= std::min<std::uint64_t>(bytes, n);
    }
    co_return base::VoidResult{};
}

asio::awaitable<base::VoidResult> write_reply(tcp::socket& stream, std::string_view reply) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(reply.data(), reply.size()), use_tuple);
    if (ec) co_return io_error(ec);
    co_return base::VoidResult{};
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(use_tuple);
}

// Runs `op` unless `limit` passes first; then the stream's operation is
// cancelled and `late` is the error.
asio::awaitable<base::VoidResult> within(asio::awaitable<base::VoidResult> op, std::chrono::steady_clock::duration limit,
                                         const char* late) {
    auto result = co_await (std::move(op) || sleep_for(limit));
    if (result.index() == 1) co_return base::Error(late);
    co_return std::get<0>(std::move(result));
}

// Waits for the limit, or until the connection's slot is given to another.
asio::awaitable<void> until_limit_or_recall(std::chrono::steady_clock::duration limit, SlotRecall& recall) {
    co_await (sleep_for(limit) || recall.recalled());
}

constexpr const char* kRecalled = "连接数已满，连接在读取请求时让出了位置";

// A read of the request, which ends early, with kRecalled, when the slot is
// given to another connection.
asio::awaitable<base::VoidResult> read_within(asio::awaitable<base::VoidResult> op,
                                              std::chrono::steady_clock::duration limit, SlotRecall& recall) {
    auto result = co_await (std::move(op) || until_limit_or_recall(limit, recall));
    if (result.index() == 0) co_return std::get<0>(std::move(result));
    co_return base::Error(recall.was_recalled() ? kRecalled : "请求读取超时");
}

// What the client still sends of a request that is not served may be
// dropped up to this much; past it the close may reset the connection.
constexpr std::uint64_t kUnservedDrain = 1024 * 1024;

asio::awaitable<base::VoidResult> answer_busy(tcp::socket& stream, const ConnectionLimits& limits) {
    CV_CO_TRY(co_await within(write_reply(stream, busy_reply()), limits.reply_time, "响应写入超时"));
    (void)co_await within(drain(stream, kUnservedDrain), limits.drain_time, "请求体丢弃超时");
    co_return base::VoidResult{};
}

}  // namespace

asio::awaitable<base::VoidResult> handle_request(tcp::socket& stream, const ConnectionLimits& limits,
                                                 std::uint16_t own_port, ConnectionSlots::Ticket& ticket,
                                                 SlotRecall& recall, const RequestDispatch& dispatch,
                                                 const RequestClient& client) {
    // A client that trickles its head is let go after the head time, so
    // that a crowd of them cannot hold the slots for the whole request time;
    // a body may take the rest of the request time.
    const auto accepted = std::chrono::steady_clock::now();
    RequestBuffer buffer;
    bool ended = false;
    auto head_wanted = [&buffer] { return buffer.head_wanted(); };
    auto head = co_await read_within(read_while(stream, buffer, head_wanted, ended),
                                     std::min(limits.head_time, limits.request_time), recall);
    if (!head && recall.was_recalled()) co_return co_await answer_busy(stream, limits);
    CV_CO_TRY(std::move(head));

    auto request = frame_request(buffer, 0);
    if (!request) co_return base::VoidResult{};
    std::error_code ec;
    if (const auto peer = stream.remote_endpoint(ec); !ec) request->peer = proxy::from_endpoint(peer);
    if (const auto local = stream.local_endpoint(ec); !ec) request->local = proxy::from_endpoint(local);
    request->client = client;

    std::string reply;
    // The announced body's bytes that are left unread when the reply goes.
    std::uint64_t unread = 0;
    if (buffer.header_end() && !ended) {
        const std::uint64_t have = buffer.bytes().size() - *buffer.header_end();
        unread = buffer.content_length() - std::min(buffer.content_length(), have);
    }
    if (!header_names_well_formed(request->head)) {
        reply = bad_request_reply(kMalformedHeaderMessage);
    } else if (!request_from_own_site(request->head, own_port)) {
        reply = forbidden_reply(kForeignRequestMessage);
    } else if (request->method == "OPTIONS") {
        reply = kPreflightReply;
    } else if (const std::uint64_t limit = dispatch.body_limit(*request);
               limit > 0 && buffer.content_length() > limit) {
        // Refused on its announced length alone: the body is never read, so
        // a client cannot make the server hold more than its route takes.
        ticket.answering();
        reply = co_await dispatch.body_too_large(*request);
    } else {
        // A route that takes no body never reads one: whatever was sent is
        // left unread.
        if (limit > 0 && !ended) {
            buffer.reserve_body(limit);
            auto body_wanted = [&buffer, limit] { return buffer.body_wanted(limit); };
            const auto left = limits.request_time - (std::chrono::steady_clock::now() - accepted);
            auto body = co_await read_within(read_while(stream, buffer, body_wanted, ended),
                                             std::max(left, std::chrono::steady_clock::duration::zero()), recall);
            if (!body && recall.was_recalled()) co_return co_await answer_busy(stream, limits);
            CV_CO_TRY(std::move(body));
            unread = 0;
        }
        if (limit > 0) request->body = request_body(buffer, limit);
        // Its slot went to another connection while it was read: not served.
        if (!ticket.answering()) co_return co_await answer_busy(stream, limits);
        // The handler's locks are released when it returns: the reply is
        // written without holding any of them.
        auto outcome = co_await dispatch.answer(std::move(*request));
        if (!outcome) co_return std::move(outcome).error();
        if (outcome->kind != RouteOutcome::Kind::reply) co_return base::VoidResult{};
        reply = std::move(outcome->bytes);
    }
    ticket.answering();
    CV_CO_TRY(co_await within(write_reply(stream, reply), limits.reply_time, "响应写入超时"));
    if (unread > 0) (void)co_await within(drain(stream, unread), limits.drain_time, "请求体丢弃超时");
    co_return base::VoidResult{};
}

asio::awaitable<void> handle_connection(std::shared_ptr<tcp::socket> stream, ConnectionLimits limits,
                                        std::uint16_t own_port, ConnectionSlots::Ticket& ticket,
                                        std::shared_ptr<SlotRecall> recall, RequestDispatch dispatch,
                                        RequestClient client) {
    auto result = co_await handle_request(*stream, limits, own_port, ticket, *recall, dispatch, client);
    if (!result) lg().debug("HTTP 连接处理结束: {}", result.error().message());
    std::error_code ignored;
    stream->close(ignored);
}

asio::awaitable<void> refuse_connection(std::shared_ptr<tcp::socket> stream, ConnectionLimits limits) {
    (void)co_await answer_busy(*stream, limits);
    std::error_code ignored;
    stream->close(ignored);
}

}  // namespace corvanta::control
