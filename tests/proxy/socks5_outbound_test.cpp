/*
 * Drives Socks5Outbound against proxies scripted on loopback and checks the bytes it sends as well
 * as the error chain it returns. All but the last test start a ThreadedServer whose script plays
 * the proxy on a worker thread, aim the outbound at the server's port and push one flow through it
 * with run_flow. Where a script records the client's bytes, they go into a vector owned by the
 * test. The server's scope closes before that vector is inspected, because its destructor joins
 * the worker that writes to it.
 */
#include "proxy/socks5_outbound.hpp"

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "flow.hpp"
#include "support/loopback_peers.hpp"

namespace corvanta::proxy {
namespace {

using namespace testing;

// ---- against a scripted proxy ------------------------------------------

Bytes read_n(tcp::socket& s, std::size_t n) {
    // Blocks until n bytes have arrived or the connection ends. An early end shows only as a
    // shorter result, so callers test the size before indexing.
    Bytes b(n);
    std::error_code ec;
    std::size_t got = asio::read(s, asio::buffer(b), ec);
    b.resize(got);
    return b;
}
void send(tcp::socket& s, const Bytes& b) {
    std::error_code ec;
    asio::write(s, asio::buffer(b), ec);
}
// The CONNECT request, read by its own length fields.
Bytes read_connect_request(tcp::socket& s) {
    Bytes req = read_n(s, 4);
    // A truncated header goes back as it is, since the type byte at index 3 may not exist.
    if (req.size() < 4) return req;
    Bytes rest;
    // An IPv4 address takes 4 bytes and the port 2, hence 6; for IPv6 it is 16 + 2 = 18.
    if (req[3] == 1) rest = read_n(s, 6);
    if (req[3] == 4) rest = read_n(s, 18);
    if (req[3] == 3) {
        rest = read_n(s, 1);
        if (!rest.empty()) {
            // The length byte counts the name alone; the 2 extra bytes are the port. A 255-byte
            // name therefore reads 257 bytes, computed as unsigned int so it cannot wrap.
            Bytes name = read_n(s, rest[0] + 2u);
            rest.insert(rest.end(), name.begin(), name.end());
        }
    }
    req.insert(req.end(), rest.begin(), rest.end());
    return req;
}
// Everything the client sends until it closes.
Bytes read_rest(tcp::socket& s) {
    Bytes out, buf(4096);
    for (;;) {
        std::error_code ec;
        auto n = s.read_some(asio::buffer(buf), ec);
        // End of stream and a reset both end the loop, and what had arrived by then is kept.
        if (ec) return out;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
}

// One row of the handshake table: how the proxy behaves and what must come out of it. Without an
// `error` the flow must succeed.
struct ScriptedCase {
    const char* name;
    proto::ProxyServer creds;  // port filled in by the test
    proto::TargetAddr target;
    // Server side, with everything the client sent appended to `seen`.
    std::function<void(tcp::socket&, Bytes& seen)> script;
    std::optional<std::string> error;  // the innermost message, or success
    Bytes expected_seen;               // checked when not empty
};

void append(Bytes& to, const Bytes& b) { to.insert(to.end(), b.begin(), b.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) append(out, p);
    return out;
}

const proto::TargetAddr kV4Target = base::SocketAddr(base::Ipv4Addr(192, 0, 2, 1), 443);
// Version 5, command 1 (CONNECT), a reserved zero, address type 1, the four address octets, then
// the port high byte first: 0x01BB = 443.
const Bytes kV4Request{5, 1, 0, 1, 192, 0, 2, 1, 0x01, 0xBB};
const Bytes kOkReply{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};

// Greeting, method `method`, then (if accepted) the CONNECT with `reply`.
auto standard(std::size_t greeting_len, std::uint8_t method, Bytes reply = kOkReply) {
    // Captures by value, because the script runs on a server thread after standard() has returned.
    return [=](tcp::socket& s, Bytes& seen) {
        // The length covers version, method count and methods: 3 bytes when one method is offered,
        // 4 when two are.
        append(seen, read_n(s, greeting_len));
        send(s, {5, method});
        if (method == 2) {
            Bytes head = read_n(s, 2);
            // A failed read counts as length 0, so head[1] is never touched when it is missing;
            // the password length below is treated the same way.
            Bytes user = read_n(s, head.size() == 2 ? head[1] : 0);
            Bytes plen = read_n(s, 1);
            Bytes pass = read_n(s, plen.empty() ? 0 : plen[0]);
            append(seen, cat({head, user, plen, pass}));
            send(s, {1, 0});
        }
        // With any other method no CONNECT is awaited. Whatever the client still sends is
        // collected by read_rest, so a client that carried on regardless would show up in `seen`.
        if (method == 0 || method == 2) {
            append(seen, read_connect_request(s));
            send(s, reply);
        }
        append(seen, read_rest(s));
    };
}

TEST(Socks5Outbound, HandshakeAgainstScriptedProxies) {
    const std::string name255(255, 'a'), name256(256, 'a'), long_user(256, 'u');
    std::vector<ScriptedCase> cases{
        {"no credentials", proxy_at(0), kV4Target, standard(3, 0), {}, cat({{5, 1, 0}, kV4Request})},
        {"credentials, proxy wants none", proxy_at(0, "u", "p"), kV4Target, standard(4, 0), {},
         cat({{5, 2, 0, 2}, kV4Request})},
        {"credentials sent", proxy_at(0, "user", "pw"), kV4Target, standard(4, 2), {},
         cat({{5, 2, 0, 2}, {1, 4, 'u', 's', 'e', 'r', 2, 'p', 'w'}, kV4Request})},
        {"empty user name", proxy_at(0, "", "p"), kV4Target, standard(4, 2), {},
         cat({{5, 2, 0, 2}, {1, 0, 1, 'p'}, kV4Request})},
        {"only a user name", proxy_at(0, "u"), kV4Target, standard(3, 2),
         "上游 SOCKS5 需要用户名密码认证，但本地未配置", {5, 1, 0}},
        {"no acceptable method", proxy_at(0), kV4Target, standard(3, 0xFF), "上游 SOCKS5 无可用认证机制", {}},
        {"unknown method", proxy_at(0), kV4Target, standard(3, 0x03), "不支持的 SOCKS5 认证方式: 0x03", {}},
        {"not SOCKS5",
         proxy_at(0),
         kV4Target,
         [](tcp::socket& s, Bytes& seen) {
             append(seen, read_n(s, 3));
             send(s, {4, 0});
             // Waits for the client to close first, so that the error comes from the two bytes it
             // received and not from a dropped connection.
             read_rest(s);
         },
         "上游服务器返回非 SOCKS5 协议响应: [4, 0]",
         {}},
        {"authentication refused",
         proxy_at(0, "u", "bad"),
         kV4Target,
         [](tcp::socket& s, Bytes& seen) {
             append(seen, read_n(s, 4));
             send(s, {5, 2});
             // Version, length 1, 'u', length 3 and "bad" make 1 + 1 + 1 + 1 + 3 = 7 bytes.
             append(seen, read_n(s, 7));
             send(s, {1, 1});
             // The expected bytes stop at the password, so a CONNECT sent after the refusal would
             // fail the comparison.
             append(seen, read_rest(s));
         },
         "SOCKS5 用户名密码认证失败",
         {5, 2, 0, 2, 1, 1, 'u', 3, 'b', 'a', 'd'}},
        {"general failure", proxy_at(0), kV4Target, standard(3, 0, {5, 1, 0, 1, 0, 0, 0, 0, 0, 0}),
         "SOCKS5 连接目标失败，错误码: 0x01", {}},
        {"bad reply version", proxy_at(0), kV4Target, standard(3, 0, {0, 0, 0, 1}),
         "无效的 SOCKS5 CONNECT 响应头: [0, 0, 0, 1]", {}},
        {"unknown address type", proxy_at(0), kV4Target, standard(3, 0, {5, 0, 0, 5}), "未知 SOCKS5 ATYP: 0x05", {}},
        {"closed after the greeting",
         proxy_at(0),
         kV4Target,
         [](tcp::socket& s, Bytes& seen) { append(seen, read_n(s, 3)); },
         "End of file",
         {}},
        {"domain of 255 bytes", proxy_at(0), proto::TargetAddr::domain(name255, 80), standard(3, 0), {}, {}},
        {"domain of 256 bytes", proxy_at(0), proto::TargetAddr::domain(name256, 80), standard(3, 0),
         "域名长度超过 SOCKS5 规范限制: " + name256, {5, 1, 0}},
        {"IPv6 target", proxy_at(0), base::SocketAddr(*base::IpAddr::parse("2001:db8::1"), 80), standard(3, 0), {},
         cat({{5, 1, 0}, {5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}})},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the server's scope because the script writes to it until the server is
        // destroyed.
        Bytes seen;
        {
            ThreadedServer server([&](tcp::socket& s) { c.script(s, seen); });
            auto creds = c.creds;
            // The table holds port 0; the real port is known only once the server has bound.
            creds.port = server.port();
            Socks5Outbound socks(creds, std::make_shared<DirectPath>());
            auto flow = run_flow(socks, c.target, kOneByte);
            if (c.error) {
                ASSERT_FALSE(flow.result);
                const auto& chain = flow.result.error().chain();
                // The front of the chain is the outermost context, naming proxy and target; the
                // back is the root cause, which differs from case to case.
                EXPECT_EQ(chain.front(), fmt::format("与 SOCKS5 代理 127.0.0.1:{} 协商目标 {} 失败", server.port(),
                                                     c.target.to_string()));
                EXPECT_EQ(chain.back(), *c.error);
            } else {
                EXPECT_TRUE(flow.result) << flow.result.error().debug();
            }
        }  // joins the script's thread
        // Once the tunnel stands, the client's byte sent meanwhile follows.
        if (!c.error) {
            // Guards back() and pop_back(), which are undefined on an empty vector.
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.back(), 'x');
            // Drops the relayed byte, leaving only the handshake to compare with `expected_seen`.
            seen.pop_back();
        }
        if (!c.expected_seen.empty()) {
            EXPECT_EQ(seen, c.expected_seen);
        }
        if (std::string(c.name) == "domain of 255 bytes") {
            // 3 greeting bytes, 5 for version, command, reserved, type and name length, the name,
            // and 2 for the port: 265 in all.
            ASSERT_EQ(seen.size(), 3u + 5 + 255 + 2);
            // The request starts at index 3 and its length byte is the fifth one, so index 3 + 4 =
            // 7.
            EXPECT_EQ(seen[7], 255);
        }
    }
}

// Input that cannot be encoded or is not a valid host name must fail before one byte reaches the
// proxy, not even the greeting.
TEST(Socks5Outbound, RefusesBeforeSendingAnything) {
    // 256 is the smallest length that no longer fits the one-byte length field.
    const std::string long_user(256, 'u');
    struct Case {
        proto::ProxyServer creds;
        proto::TargetAddr target;
        std::string error;
    } cases[] = {
        {proxy_at(0, long_user, "p"), kV4Target, "SOCKS5 用户名或密码长度超过 255 字节"},
        {proxy_at(0, "u", std::string(300, 'p')), kV4Target, "SOCKS5 用户名或密码长度超过 255 字节"},
        {proxy_at(0), proto::TargetAddr::domain("evil host", 80), "目标主机名包含非法字符: \"evil host\""},
        {proxy_at(0), proto::TargetAddr::domain("a/b", 80), "目标主机名包含非法字符: \"a/b\""},
        {proxy_at(0), proto::TargetAddr::domain("a\r\nb", 80), "目标主机名包含非法字符: \"a\\r\\nb\""},
    };
    for (auto& c : cases) {
        Bytes seen;
        {
            ThreadedServer server([&](tcp::socket& s) { seen = read_rest(s); });
            c.creds.port = server.port();
            Socks5Outbound socks(c.creds, std::make_shared<DirectPath>());
            auto flow = run_flow(socks, c.target, kOneByte);
            ASSERT_FALSE(flow.result);
            EXPECT_EQ(flow.result.error().chain().back(), c.error);
        }
        // Checked after the server is gone: by then read_rest has returned, so an empty vector
        // means nothing was sent on the whole connection.
        EXPECT_TRUE(seen.empty()) << c.error;
    }
}

TEST(Socks5Outbound, FirstRelayedByteIsTheTargetsFirstByte) {
    // The bound address has type 03 and length 0: exactly two more bytes.
    ThreadedServer server([](tcp::socket& s) {
        read_n(s, 3);
        send(s, {5, 0});
        read_connect_request(s);
        // After the empty name come the two port bytes 0x12 0x34, then the target's data in the
        // same write. Reading one byte too few would pass 0x34 to the application, and one too
        // many would swallow the 'h'.
        send(s, {5, 0, 0, 3, 0, 0x12, 0x34, 'h', 'e', 'l', 'l', 'o'});
        // Gives the client an end of stream after "hello"; the application side reads until it
        // sees one.
        s.shutdown(tcp::socket::shutdown_send);
        read_rest(s);
    });
    Socks5Outbound socks(proxy_at(server.port()), std::make_shared<DirectPath>());
    auto flow = run_flow(socks, kV4Target, kOneByte);
    ASSERT_TRUE(flow.result) << flow.result.error().debug();
    EXPECT_EQ(flow.seen.received, (Bytes{'h', 'e', 'l', 'l', 'o'}));
}

TEST(Socks5Outbound, UnreachableProxy) {
    const auto closed = free_loopback_port();
    Socks5Outbound socks(proxy_at(closed), std::make_shared<DirectPath>());
    auto flow = run_flow(socks, kV4Target, kOneByte);
    ASSERT_FALSE(flow.result);
    // Compares the whole chain, so an extra or missing layer of context fails too, not just a
    // changed message.
    EXPECT_EQ(flow.result.error().chain(),
              (std::vector<std::string>{fmt::format("连接 SOCKS5 代理服务器 127.0.0.1:{} 失败", closed),
                                        connection_refused_text()}));
}

}  // namespace
}  // namespace corvanta::proxy
