/*
 * Opens a tunnel to a target through an HTTP proxy: it sends a CONNECT request and reads the reply
 * up to the blank line. Both handle and start wrap negotiate in a callback and pass it, with the
 * log and error texts, to the relay functions shared with other upstream kinds. The callback's
 * flag separates a failure that concerns this target from one that concerns the proxy itself.
 */
#include "proxy/http_outbound.hpp"

#include <array>
#include <string>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <fmt/format.h>

#include "base/log_text.hpp"
#include "base/logger_of.hpp"
#include "base/asio_await.hpp"
#include "proxy/base64.hpp"
#include "proxy/host_check.hpp"
#include "proxy/socket_io.hpp"
#include "proxy/upstream_relay.hpp"

namespace corvanta::proxy {
namespace {

using asio::ip::tcp;
using base::io_error;
using base::use_tuple;

constexpr std::size_t kMaxReplyHead = 8192;

constexpr auto lg = &base::log::logger_of<"corvanta_proxy::socks5">;

std::string authority(const proto::TargetAddr& target) {
    // A domain is passed on by name and not resolved here, so finding its address is left to the
    // proxy.
    if (target.is_domain()) return fmt::format("{}:{}", target.domain().host, target.domain().port);
    return target.socket().to_string();
}

std::string connect_request(const std::string& target_text, const proto::ProxyServer& server) {
    std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nProxy-Connection: keep-alive\r\n", target_text);
    // The header is sent only if both values are set and the user name is not empty; an empty
    // password is still sent.
    if (server.username && server.password && !server.username->empty()) {
        req += fmt::format("Proxy-Authorization: Basic {}\r\n", base64_encode(*server.username + ":" + *server.password));
    }
    req += "\r\n";
    return req;
}

// UTF-8 with every invalid sequence replaced by U+FFFD, so that the status
// line can be quoted in an error message.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // The length comes from the high bits of the first byte: 0x41 gives 1, 0xE4 gives 3. A
        // stray continuation byte such as 0x80 gives 0, which marks it invalid.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // The length is checked against the end before the following bytes are read, so a sequence
        // cut off at the end is replaced and not read past.
        bool valid = len != 0 && i + len <= bytes.size();
        for (std::size_t k = 1; valid && k < len; ++k) {
            valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        }
        if (valid && len > 1) {
            // Reject overlong forms, surrogates and values above U+10FFFF.
            std::uint32_t cp = c & (0xFF >> (len + 1));
            // Each following byte adds six bits. For E4 BD A0 the first byte leaves 0x4, then come
            // 0x13D and 0x4F60.
            for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
            // The smallest value that needs each length, indexed by len. C0 80 decodes to 0, below
            // 0x80 for two bytes, and is rejected.
            static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            valid = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (valid) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // One byte is skipped, not the supposed length, so good text after a bad byte
            // survives: FF 41 becomes U+FFFD and "A".
            i += 1;
        }
    }
    return out;
}

asio::awaitable<base::Result<void>> negotiate(tcp::socket& sock, const proto::TargetAddr& target,
                                              const proto::ProxyServer& server, bool& target_refused) {
    if (target.is_domain()) {
        auto host = check_proxy_target_host(target.domain().host);
        // Set before the result is moved away in the next line. A forbidden host name concerns the
        // target, and the proxy has not been sent anything yet.
        target_refused = !host;
        CV_CO_TRY(std::move(host));
    }
    // A named local, so that the bytes stay alive while write_all is waiting.
    const std::string request = connect_request(authority(target), server);
    CV_CO_TRY(co_await write_all(
        sock, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())));

    // One byte per read, so that no tunnelled byte is taken by the handshake.
    std::string head;
    head.reserve(512);
    for (;;) {
        char c = 0;
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(&c, 1), use_tuple);
        if (ec == asio::error::eof) co_return base::Error("HTTP 代理服务器在 CONNECT 握手期间提前关闭连接");
        if (ec) co_return io_error(ec);
        head.push_back(c);
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
        // Tested after the end of the head, so a head of exactly 8192 bytes that ends with the
        // blank line is still accepted.
        if (head.size() >= kMaxReplyHead) {
            co_return base::Error(fmt::format("HTTP 代理响应头超过 {} 字节仍未结束", kMaxReplyHead));
        }
    }

    // Converted before it is cut, so the line that is parsed is also the one quoted in the error.
    const std::string text = lossy_utf8(head);
    std::string_view status_line = text;
    if (auto lf = status_line.find('\n'); lf != std::string_view::npos) {
        status_line = status_line.substr(0, lf);
        if (!status_line.empty() && status_line.back() == '\r') status_line.remove_suffix(1);
    }
    auto code = parse_http_status_code(status_line);
    // Any 2xx code opens the tunnel. With 403 or 502 the target counts as refused; with 407, or a
    // line without a readable code, it does not.
    if (!code || *code < 200 || *code > 299) {
        // An answer other than "authentication required" is about this
        // target: the proxy works.
        target_refused = code && *code != 407;
        // The proxy's own words, escaped: the error is logged.
        co_return base::Error(fmt::format("HTTP CONNECT 代理握手失败: {}", base::loggable(status_line)));
    }
    co_return base::ok();
}

constexpr UpstreamTexts kTexts{
    .resolve_failed = "解析 HTTP 代理服务器 {}:{} 失败",
    .connecting = "经由 HTTP CONNECT 代理 [{}] 建立连接: {}",
    .connect_failed = "连接 HTTP 代理服务器 {} 失败",
    .handshake_failed = "与 HTTP 代理 {} 协商目标 {} 失败",
    .relayed = "HTTP 代理传输完成: 上行 {} 字节, 下行 {} 字节",
};

}  // namespace

std::optional<int> parse_http_status_code(std::string_view line) {
    // substr shortens at the end of the text, so a line of fewer than five characters fails the
    // comparison and does not throw.
    if (line.substr(0, 5) != "HTTP/") return std::nullopt;
    auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(space + 1);
    if (rest.size() < 3) return std::nullopt;
    int code = 0;
    for (int i = 0; i < 3; ++i) {
        if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
        code = code * 10 + (rest[i] - '0');
    }
    // The code must be exactly three digits: "HTTP/1.1 200" and "HTTP/1.1 200 OK" both give 200,
    // while "HTTP/1.1 2000" gives nothing.
    if (rest.size() > 3 && rest[3] != ' ') return std::nullopt;
    return code;
}

asio::awaitable<base::Result<void>> HttpOutbound::handle(std::unique_ptr<ProxyStream> stream,
                                                         const proto::TargetAddr& target) const {
    // The lambda refers to target and to this object, so both must outlive the awaited call. As a
    // local of the coroutine, the callback itself lives until that call has ended.
    const UpstreamHandshake handshake = [&](tcp::socket& sock, bool& refused) { return negotiate(sock, target, server_, refused); };
    co_return co_await relay_through_upstream(std::move(stream), *path_, server_, tag_, target, handshake, kTexts, lg());
}

asio::awaitable<void> HttpOutbound::start(std::unique_ptr<ProxyStream> stream, const proto::TargetAddr& target,
                                          Finished finished) const {
    // The same handshake as in handle, but the coroutine returns no result; finished is moved on
    // to the relay function instead.
    const UpstreamHandshake handshake = [&](tcp::socket& sock, bool& refused) { return negotiate(sock, target, server_, refused); };
    co_await start_through_upstream(std::move(stream), *path_, server_, tag_, target, handshake, kTexts, lg(),
                                    std::move(finished));
}

}  // namespace corvanta::proxy
