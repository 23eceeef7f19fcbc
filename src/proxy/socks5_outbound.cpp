/*
 * Opens a flow's connection through an upstream SOCKS5 proxy. Both handle and start wrap negotiate
 * in a handshake callback and pass it, with the client stream and the message texts, to the shared
 * upstream relay code; handle returns the outcome, while start hands over a finished callback.
 * negotiate runs strictly in protocol order: greeting, method choice, optional password login,
 * CONNECT request, reply. Each step reads exactly the bytes of its answer, so nothing meant for a
 * later step is consumed.
 */
#include "proxy/socks5_outbound.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log_text.hpp"
#include "base/logger_of.hpp"
#include "proxy/host_check.hpp"
#include "proxy/socket_io.hpp"
#include "proxy/socks5_greeting.hpp"
#include "proxy/upstream_relay.hpp"

namespace corvanta::proxy {
namespace {

using asio::ip::tcp;

constexpr auto lg = &base::log::logger_of<"corvanta_proxy::socks5">;

// Borrows both strings from the ProxyServer it was made from, so that object must outlive it and
// keep the strings unchanged.
struct Credentials {
    const std::string& username;
    const std::string& password;
};

// Builds the CONNECT request: version, command, reserved byte, address type, address, port. For
// the domain example.com and port 443 that is 05 01 00 03 0B, the 11 name bytes, then 01 BB, 18
// bytes in all.
std::vector<std::uint8_t> connect_request(const proto::TargetAddr& target) {
    std::vector<std::uint8_t> req;
    req.reserve(128);
    req.insert(req.end(), {0x05, 0x01, 0x00});
    if (target.is_domain()) {
        const auto& host = target.domain().host;
        req.push_back(0x03);
        // The length is a single byte, so a name of 256 bytes would be written as length 0;
        // negotiate checks the size before calling this.
        req.push_back(std::uint8_t(host.size()));
        req.insert(req.end(), host.begin(), host.end());
    } else if (target.socket().ip.is_v6()) {
        req.push_back(0x04);
        const auto& o = target.socket().ip.v6().octets();
        req.insert(req.end(), o.begin(), o.end());
    } else {
        req.push_back(0x01);
        const auto& o = target.socket().ip.v4().octets();
        req.insert(req.end(), o.begin(), o.end());
    }
    const std::uint16_t port = target.port();
    // The port goes out high byte first, whatever the byte order of the host: 443 becomes 01 then
    // BB.
    req.push_back(std::uint8_t(port >> 8));
    req.push_back(std::uint8_t(port));
    return req;
}

// Sets target_refused only when the failure concerns this target: a host that fails the check, a
// name too long, or an error code in the CONNECT reply. Bad credentials, protocol errors and
// socket errors leave it as the caller set it.
asio::awaitable<base::Result<void>> negotiate(tcp::socket& sock, const proto::TargetAddr& target,
                                              const std::optional<Credentials>& creds, bool& target_refused) {
    // Refused before any byte goes out: a length field cannot carry these.
    if (creds && (creds->username.size() > 255 || creds->password.size() > 255)) {
        co_return base::Error("SOCKS5 用户名或密码长度超过 255 字节");
    }
    if (target.is_domain()) {
        auto host = check_proxy_target_host(target.domain().host);
        // Set before the macro below, which leaves the coroutine on an error.
        target_refused = !host;
        CV_CO_TRY(std::move(host));
    }

    if (creds) {
        CV_CO_TRY(co_await write_all(sock, kSocks5GreetingWithPassword));
    } else {
        CV_CO_TRY(co_await write_all(sock, kSocks5GreetingNoAuth));
    }

    std::array<std::uint8_t, 2> choice{};
    CV_CO_TRY(co_await read_exact(sock, choice));
    if (choice[0] != 0x05) {
        co_return base::Error(fmt::format("上游服务器返回非 SOCKS5 协议响应: {}", choice));
    }
    const std::uint8_t method = choice[1];
    // FF is the server's answer that it accepts none of the offered methods.
    if (method == 0xFF) co_return base::Error("上游 SOCKS5 无可用认证机制");
    // With credentials both methods were offered, so the server may still pick 00; the login is
    // then skipped and the request follows directly.
    if (method == 0x02) {
        if (!creds) co_return base::Error("上游 SOCKS5 需要用户名密码认证，但本地未配置");
        std::vector<std::uint8_t> auth;
        auth.reserve(3 + creds->username.size() + creds->password.size());
        // Login message: version 01, then each string behind its one-byte length. "user" and
        // "pass" give 01 04 user 04 pass, 11 bytes.
        auth.push_back(0x01);
        auth.push_back(std::uint8_t(creds->username.size()));
        auth.insert(auth.end(), creds->username.begin(), creds->username.end());
        auth.push_back(std::uint8_t(creds->password.size()));
        auth.insert(auth.end(), creds->password.begin(), creds->password.end());
        CV_CO_TRY(co_await write_all(sock, auth));
        std::array<std::uint8_t, 2> status{};
        CV_CO_TRY(co_await read_exact(sock, status));
        if (status[1] != 0x00) co_return base::Error("SOCKS5 用户名密码认证失败");
    } else if (method != 0x00) {
        co_return base::Error(fmt::format("不支持的 SOCKS5 认证方式: 0x{:02X}", method));
    }

    if (target.is_domain() && target.domain().host.size() > 255) {
        target_refused = true;
        co_return base::Error(fmt::format("域名长度超过 SOCKS5 规范限制: {}", base::loggable(target.domain().host)));
    }
    CV_CO_TRY(co_await write_all(sock, connect_request(target)));

    std::array<std::uint8_t, 4> head{};
    CV_CO_TRY(co_await read_exact(sock, head));
    if (head[0] != 0x05) co_return base::Error(fmt::format("无效的 SOCKS5 CONNECT 响应头: {}", head));
    if (head[1] != 0x00) {
        target_refused = true;
        co_return base::Error(fmt::format("SOCKS5 连接目标失败，错误码: 0x{:02X}", head[1]));
    }
    // The bound address is read and dropped, so the relay starts exactly at
    // the target's first byte.
    std::size_t rest = 0;
    // Counts what is left of the reply after the 4-byte head: 4 + 2 port bytes for IPv4, 16 + 2
    // for IPv6. A domain has its length byte read first, then that many bytes plus the port.
    switch (head[3]) {
        case 0x01: rest = 6; break;
        case 0x04: rest = 18; break;
        case 0x03: {
            std::array<std::uint8_t, 1> len{};
            CV_CO_TRY(co_await read_exact(sock, len));
            rest = std::size_t(len[0]) + 2;
            break;
        }
        default: co_return base::Error(fmt::format("未知 SOCKS5 ATYP: 0x{:02X}", head[3]));
    }
    // Sized for the longest case, a 255-byte domain plus 2 port bytes; only the first rest bytes
    // are read.
    std::array<std::uint8_t, 257> bound{};
    CV_CO_TRY(co_await read_exact(sock, std::span<std::uint8_t>(bound.data(), rest)));
    co_return base::ok();
}

constexpr UpstreamTexts kTexts{
    .resolve_failed = "解析 SOCKS5 代理服务器 {}:{} 失败",
    .connecting = "经由 SOCKS5 代理 [{}] 建立连接: {}",
    .connect_failed = "连接 SOCKS5 代理服务器 {} 失败",
    .handshake_failed = "与 SOCKS5 代理 {} 协商目标 {} 失败",
    .relayed = "SOCKS5 传输完成: 上行 {} 字节, 下行 {} 字节",
};

// Both parts must be present; with only one of them the proxy is contacted without authentication.
// Empty strings count as present.
std::optional<Credentials> credentials(const proto::ProxyServer& server) {
    if (!server.username || !server.password) return std::nullopt;
    return Credentials{*server.username, *server.password};
}

}  // namespace

asio::awaitable<base::Result<void>> Socks5Outbound::handle(std::unique_ptr<ProxyStream> stream,
                                                           const proto::TargetAddr& target) const {
    const std::optional<Credentials> creds = credentials(server_);
    // The callback holds creds and target by reference, and creds lives in this coroutine's frame,
    // so it may be called only until the co_await below completes.
    const UpstreamHandshake handshake = [&](tcp::socket& sock, bool& refused) { return negotiate(sock, target, creds, refused); };
    co_return co_await relay_through_upstream(std::move(stream), *path_, server_, tag_, target, handshake, kTexts, lg());
}

asio::awaitable<void> Socks5Outbound::start(std::unique_ptr<ProxyStream> stream, const proto::TargetAddr& target,
                                            Finished finished) const {
    const std::optional<Credentials> creds = credentials(server_);
    const UpstreamHandshake handshake = [&](tcp::socket& sock, bool& refused) { return negotiate(sock, target, creds, refused); };
    co_await start_through_upstream(std::move(stream), *path_, server_, tag_, target, handshake, kTexts, lg(),
                                    std::move(finished));
}

}  // namespace corvanta::proxy
