/*
 * Waits for a peer's first answer and turns it into a verdict with a message for the user.
 * read_reply races the reading against a timer and returns the bytes together with the way the
 * wait ended. The judge functions first let `unfinished` deal with answers that were cut short,
 * and only then look into the bytes, so their indexing rests on the shape that read_reply waited
 * for. Text from the peer reaches a message through describe_reply.
 */
#include "health/proxy_reply.hpp"

#include <array>
#include <optional>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log_text.hpp"
#include "base/utf8.hpp"
#include "health/node_probe.hpp"
#include "proxy/http_outbound.hpp"

namespace corvanta::health {
namespace {

using tcp = asio::ip::tcp;

// The size limit ends the wait for a peer that sends on and on without a line break. Such a reply
// counts as complete here, and judge_http_connect_reply has to turn it down itself.
bool has_shape(std::string_view bytes, ReplyShape shape) {
    if (shape == ReplyShape::socks5_method) return bytes.size() >= 2;
    return bytes.find('\n') != std::string_view::npos || bytes.size() >= kMaxStatusLine;
}

// Fills `reply` until it has the shape or the peer closes; cancelled by the
// caller's limit, it keeps what came so far.
asio::awaitable<void> read_shape(tcp::socket& socket, ReplyShape shape, PeerReply& reply) {
    std::array<char, 512> chunk{};
    // A read adds at most 512 bytes and none starts once 1024 are there, so an HTTP reply holds at
    // most 1023 + 512 = 1535 bytes.
    while (!has_shape(reply.bytes, shape)) {
        std::error_code ec;
        const std::size_t n =
            co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        // The bytes are kept before the error is looked at, so an answer that already has its
        // shape counts as complete even when the read also reports an error.
        reply.bytes.append(chunk.data(), n);
        if (ec && !has_shape(reply.bytes, shape)) {
            reply.end = PeerReply::End::closed;
            reply.error = ec;
            co_return;
        }
    }
    reply.end = PeerReply::End::complete;
}

// The general format drops trailing zeros: 5000 ms gives "5 秒" and 1500 ms gives "1.5 秒".
std::string seconds_text(std::chrono::steady_clock::duration limit) {
    return fmt::format("{:g} 秒", std::chrono::duration<double>(limit).count());
}

// The first line of the answer, without its line break.
std::string_view first_line(std::string_view bytes) {
    // Without a line break find gives npos, and substr then takes the whole text.
    std::string_view line = bytes.substr(0, bytes.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// " (只收到 ...)" for a reply that stopped short, else nothing.
std::string received_so_far(const PeerReply& reply) {
    if (reply.bytes.empty()) return {};
    return " (只收到 " + describe_reply(reply.bytes) + ")";
}

// What a probe sent, what it waited for, and the kind of proxy it looked for.
struct Exchange {
    std::string_view request;
    std::string_view reply;
    std::string_view kind;
};

// The verdict on an answer that did not come whole; nothing for one that did.
std::optional<ReplyVerdict> unfinished(const PeerReply& reply, std::chrono::steady_clock::duration limit,
                                       const Exchange& exchange) {
    // A closed connection gets one of two texts, since a peer that sent nothing leaves nothing to
    // quote. A complete reply falls through to nullopt, which tells the judge to go on with the
    // bytes.
    switch (reply.end) {
    case PeerReply::End::timed_out:
        return ReplyVerdict{false, fmt::format("{}内未收到{}{}: 该端口不是可用的 {} 代理", seconds_text(limit),
                                               exchange.reply, received_so_far(reply), exchange.kind)};
    case PeerReply::End::closed:
        if (reply.bytes.empty()) {
            return ReplyVerdict{false, fmt::format("对端未回复 {}即关闭连接: 该端口不是 {} 代理", exchange.request,
                                                   exchange.kind)};
        }
        return ReplyVerdict{false, fmt::format("对端回复 {} 后关闭连接: 该端口不是 {} 代理", describe_reply(reply.bytes),
                                               exchange.kind)};
    case PeerReply::End::complete:
        break;
    }
    return std::nullopt;
}

}  // namespace

asio::awaitable<PeerReply> read_reply(tcp::socket& socket, ReplyShape shape, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    PeerReply reply;
    asio::steady_timer timer(socket.get_executor(), limit);
    std::error_code timer_ec;
    // The operator cancels the side that loses and waits for it to end, so `reply` and `timer_ec`
    // are no longer in use when this coroutine goes on.
    auto first = co_await (read_shape(socket, shape, reply) ||
                           timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
    // Index 1 means that the timer won. The cancelled read can leave through its error branch and
    // mark the reply closed, so the end is set here, after both sides are done.
    if (first.index() == 1) reply.end = PeerReply::End::timed_out;
    co_return reply;
}

std::string describe_reply(std::string_view bytes) {
    constexpr std::size_t kShown = 80;
    // An empty answer gets lead 0, takes the branch for binary data and is shown as "[]".
    const auto lead = bytes.empty() ? 0 : static_cast<unsigned char>(bytes.front());
    if (lead >= 0x20 && lead < 0x7F) {
        std::string_view line = first_line(bytes);
        const bool cut = line.size() > kShown;
        // The cut at 80 bytes can fall inside a multi-byte character, so the shortened piece goes
        // through utf8_lossy before it is escaped.
        std::string text = base::loggable(base::utf8_lossy(line.substr(0, kShown)));
        if (cut) text += "...";
        return "\"" + text + "\"";
    }
    std::string list = "[";
    for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) {
        if (i != 0) list += ", ";
        // Without the cast a byte such as 255 would print as -1 where char is signed.
        list += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    if (bytes.size() > 8) list += ", ...";
    return list + "]";
}

ReplyVerdict judge_socks5_reply(const PeerReply& reply, std::chrono::steady_clock::duration limit) {
    // (Blanks stand between Chinese and Latin text only.)
    static constexpr Exchange kSocks5{"SOCKS5 握手", " SOCKS5 握手回复", "SOCKS5"};
    // Past this line the reply is complete, which for the SOCKS5 shape means at least two bytes. A
    // PeerReply built by hand must keep to that, or the indexing below reads past the end.
    if (auto cut_short = unfinished(reply, limit, kSocks5)) return std::move(*cut_short);
    const auto version = static_cast<unsigned char>(reply.bytes[0]);
    const auto method = static_cast<unsigned char>(reply.bytes[1]);
    if (version == 0x05 && (method == 0x00 || method == 0x02)) return {true, probe_message::kSocks5Ok};
    if (version == 0x05 && method == 0xFF) return {true, probe_message::kPortAnswers};
    return {false, "对端不是 SOCKS5 代理: 它对 SOCKS5 握手回复 " + describe_reply(reply.bytes)};
}

ReplyVerdict judge_http_connect_reply(const PeerReply& reply, std::chrono::steady_clock::duration limit) {
    static constexpr Exchange kConnect{"CONNECT ", "对 CONNECT 的 HTTP 回复", "HTTP"};
    if (auto cut_short = unfinished(reply, limit, kConnect)) return std::move(*cut_short);
    const std::string_view line = first_line(reply.bytes);
    const auto code = proxy::parse_http_status_code(line);
    // A reply that filled the size limit without a line break is refused even if its start parses
    // as a status line.
    if (!code || reply.bytes.find('\n') == std::string::npos) {
        return {false, "对端不是 HTTP 代理: 它对 CONNECT 回复 " + describe_reply(reply.bytes)};
    }
    if (*code >= 200 && *code <= 299) return {true, probe_message::kHttpReady};
    if (*code == 407) return {true, std::string(probe_message::kHttpReady) + " (代理要求认证: 407)"};
    return {false, "该端口不是可用的 HTTP 代理: 它拒绝了 CONNECT，回复 " + describe_reply(line)};
}

std::string probe_connect_request(std::string_view server, std::uint16_t port) {
    // A colon occurs in an IPv6 literal but not in a host name or an IPv4 address. "::1" with port
    // 1080 becomes "[::1]:1080", while "[::1]" already has its brackets and is left as it is.
    const bool v6_literal = server.find(':') != std::string_view::npos && !server.starts_with('[');
    const std::string authority = v6_literal ? fmt::format("[{}]:{}", server, port) : fmt::format("{}:{}", server, port);
    return fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", authority);
}

}  // namespace corvanta::health
