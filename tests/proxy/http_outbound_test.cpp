/*
 * Checks the HTTP CONNECT outbound against a scripted proxy on loopback, along with its Base64 and
 * status-line helpers. Scripted reads one request head, sends a fixed reply, then either echoes or
 * closes; run_flow() plays the client on the other side. A tunnel is shown to work by the payload
 * coming back, and a refused one by the error chain. The request itself is compared byte for byte
 * through finished_head().
 */
#include "proxy/http_outbound.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "proxy/base64.hpp"
#include "flow.hpp"
#include "support/loopback_peers.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::proxy {
namespace {

using namespace testing;

TEST(Base64, Rfc4648Vectors) {
    const char* cases[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},      {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"user:", "dXNlcjo="}};
    for (const auto& c : cases) EXPECT_EQ(base64_encode(c[0]), c[1]) << c[0];
    // The explicit length keeps the zero byte, which a plain C string would cut off. The 24 bits
    // split into 63, 63, 56 and 0, giving "//4A".
    EXPECT_EQ(base64_encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

// The code must be exactly three digits right after an HTTP version, followed by a space or the
// end of the line. "2000" and "20" give nothing, and "500 oops 200 " gives 500, not the 200 found
// later.
TEST(HttpStatusLine, CodeIsParsedNotSearched) {
    struct Case {
        const char* line;
        std::optional<int> code;
    } cases[] = {
        {"HTTP/1.1 200 Connection established", 200}, {"HTTP/1.1 200", 200}, {"HTTP/1.0 204 No Content", 204},
        {"HTTP/1.1 2000 Weird", std::nullopt},        {"HTTP/1.1 20", std::nullopt},
        {"HTTP/1.1 abc", std::nullopt},               {"SIP/2.0 200 OK", std::nullopt},
        {"500 200 ", std::nullopt},                   {"HTTP/1.1 500 oops 200 ", 500},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_http_status_code(c.line), c.code) << c.line;
}

// ---- against a scripted proxy ------------------------------------------

// Reads the request head, records it, answers `reply`, then echoes.
std::string read_head(tcp::socket& s) {
    asio::streambuf buf;
    std::error_code ec;
    // read_until may buffer more than the head; n counts up to and including the blank line, and
    // only that much is returned. Anything after it would be lost to the echo, so the client must
    // hold its payload back until the reply.
    std::size_t n = asio::read_until(s, buf, "\r\n\r\n", ec);
    if (ec) return {};
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    return head;
}

struct Scripted {
    // Declared before `server` so that it is constructed before the server's thread can write to
    // it and destroyed after that server.
    std::string head;  // the request the proxy read
    std::unique_ptr<ThreadedServer> server;
    std::uint16_t port() const { return server->port(); }
    // The request head, once the script has finished.
    std::string finished_head() {
        // Destroying the server first keeps its thread from writing `head` while it is read.
        // port() cannot be called after this, since it goes through the same pointer.
        server.reset();
        return head;
    }
    // The script captures `this`, so the object must stay where it was built while the server
    // lives.
    explicit Scripted(std::string reply, bool close_after_reply = false)
        : server(std::make_unique<ThreadedServer>([this, reply, close_after_reply](tcp::socket& s) {
              head = read_head(s);
              std::error_code ec;
              asio::write(s, asio::buffer(reply), ec);
              if (close_after_reply) {
                  // Ends only the sending side, then reads until the client is done. Closing with
                  // unread data could reset the connection and lose the reply on its way.
                  s.shutdown(tcp::socket::shutdown_send, ec);
                  std::array<char, 256> sink;
                  while (!ec) s.read_some(asio::buffer(sink), ec);
                  return;
              }
              echo(s);
          })) {}
};

TEST(HttpOutbound, StatusLinesThatOpenTheTunnelOrNot) {
    // The padding alone is 9000 bytes, which puts the end of the head beyond the 8192-byte limit.
    const std::string big_header = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n";
    struct Case {
        std::string reply;
        // Set for replies whose head never ends, so that the client meets an end of stream instead
        // of waiting for more.
        bool close_after_reply;
        // The inner message of the chain; empty when the tunnel must open. A refused status is
        // quoted as received, with its trailing space.
        std::optional<std::string> error;
    } cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", false, {}},
        {"HTTP/1.1 200\r\nVia: x\r\n\r\n", false, {}},
        {"HTTP/1.0 204 No Content\r\n\r\n", false, {}},
        {"HTTP/1.1 2000 Weird\r\n\r\n", false, "HTTP CONNECT 代理握手失败: HTTP/1.1 2000 Weird"},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false,
         "HTTP CONNECT 代理握手失败: HTTP/1.1 407 Proxy Authentication Required"},
        {"HTTP/1.1 502 Bad 200 \r\n\r\n", false, "HTTP CONNECT 代理握手失败: HTTP/1.1 502 Bad 200 "},
        {"HTTP/1.1 200 OK\r\n", true, "HTTP 代理服务器在 CONNECT 握手期间提前关闭连接"},
        {"HTTP/1.1 200 OK\n\n", true, "HTTP 代理服务器在 CONNECT 握手期间提前关闭连接"},  // bare LFs end nothing
        {big_header, false, "HTTP 代理响应头超过 8192 字节仍未结束"},
    };
    const proto::TargetAddr target = proto::TargetAddr::domain("example.com", 443);
    const Bytes payload = make_payload(50000, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.substr(0, 40));
        Scripted proxy(c.reply, c.close_after_reply);
        HttpOutbound http(proxy_at(proxy.port()), std::make_shared<DirectPath>());
        auto flow = run_flow(http, target, payload);
        if (c.error) {
            ASSERT_FALSE(flow.result);
            EXPECT_EQ(flow.result.error().chain(),
                      (std::vector<std::string>{
                          fmt::format("与 HTTP 代理 127.0.0.1:{} 协商目标 example.com:443 失败", proxy.port()),
                          *c.error}));
        } else {
            ASSERT_TRUE(flow.result) << flow.result.error().debug();
            // The whole payload comes back through the echo, so no part of the reply head leaked
            // into the tunnel and no payload byte was lost.
            EXPECT_EQ(flow.seen.received, payload);
        }
    }
}

TEST(HttpOutbound, RequestLinesAndAuthorization) {
    // Credentials are sent only with a non-empty user and a password that is present, even if
    // empty: "user" with "" encodes "user:" as dXNlcjo=, while an empty user or a missing password
    // adds no header. Domains go out as given, including case and trailing dot, and IPv6 addresses
    // are bracketed.
    struct Case {
        proto::ProxyServer creds;
        proto::TargetAddr target;
        std::string expected_head;
    } cases[] = {
        {proxy_at(0), proto::TargetAddr::domain("Example.COM.", 443),
         "CONNECT Example.COM.:443 HTTP/1.1\r\nHost: Example.COM.:443\r\nProxy-Connection: keep-alive\r\n\r\n"},
        {proxy_at(0), base::SocketAddr(*base::IpAddr::parse("2001:db8::1"), 8443),
         "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\nHost: [2001:db8::1]:8443\r\nProxy-Connection: keep-alive\r\n\r\n"},
        {proxy_at(0, "user", "pass"), base::SocketAddr(base::Ipv4Addr(192, 0, 2, 1), 80),
         "CONNECT 192.0.2.1:80 HTTP/1.1\r\nHost: 192.0.2.1:80\r\nProxy-Connection: keep-alive\r\n"
         "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n"},
        {proxy_at(0, "user", ""), base::SocketAddr(base::Ipv4Addr(192, 0, 2, 1), 80),
         "CONNECT 192.0.2.1:80 HTTP/1.1\r\nHost: 192.0.2.1:80\r\nProxy-Connection: keep-alive\r\n"
         "Proxy-Authorization: Basic dXNlcjo=\r\n\r\n"},
        {proxy_at(0, "", "pass"), base::SocketAddr(base::Ipv4Addr(192, 0, 2, 1), 80),
         "CONNECT 192.0.2.1:80 HTTP/1.1\r\nHost: 192.0.2.1:80\r\nProxy-Connection: keep-alive\r\n\r\n"},
        {proxy_at(0, "user"), base::SocketAddr(base::Ipv4Addr(192, 0, 2, 1), 80),
         "CONNECT 192.0.2.1:80 HTTP/1.1\r\nHost: 192.0.2.1:80\r\nProxy-Connection: keep-alive\r\n\r\n"},
    };
    for (auto& c : cases) {
        Scripted proxy("HTTP/1.1 200 OK\r\n\r\n");
        // The port is known only once the scripted proxy is listening, so the table holds 0 and
        // the loop variable is not const.
        c.creds.port = proxy.port();
        HttpOutbound http(c.creds, std::make_shared<DirectPath>());
        auto flow = run_flow(http, c.target, kOneByte);
        EXPECT_TRUE(flow.result);
        EXPECT_EQ(proxy.finished_head(), c.expected_head);
    }
}

TEST(HttpOutbound, TunnelledBytesAfterTheHeadReachTheClientFirst) {
    // "hello" arrives in the same write as the head, so the outbound may well read it together
    // with the head and must pass the surplus on. This script does not echo, so the client's own
    // byte never comes back.
    Scripted proxy("HTTP/1.1 200 OK\r\n\r\nhello", true);
    HttpOutbound http(proxy_at(proxy.port()), std::make_shared<DirectPath>());
    auto flow = run_flow(http, proto::TargetAddr::domain("example.com", 80), kOneByte);
    ASSERT_TRUE(flow.result) << flow.result.error().debug();
    EXPECT_EQ(flow.seen.received, (Bytes{'h', 'e', 'l', 'l', 'o'}));
}

TEST(HttpOutbound, HostsThatWouldBreakTheRequestAreRefusedBeforeSending) {
    // A space, tab or line break would split the request line or add a header of the host's
    // choosing; a slash has no place in host:port either.
    for (const char* host : {"a b", "a\r\nX-Injected: 1", "a/b", "a\tb"}) {
        Scripted proxy("HTTP/1.1 200 OK\r\n\r\n");
        HttpOutbound http(proxy_at(proxy.port()), std::make_shared<DirectPath>());
        auto flow = run_flow(http, proto::TargetAddr::domain(host, 80), kOneByte);
        ASSERT_FALSE(flow.result);
        // The innermost message must start with this text; what follows it is left open.
        EXPECT_EQ(flow.result.error().chain().back().rfind("目标主机名包含非法字符: ", 0), 0u);
        // `head` starts empty and read_head() returns nothing for an unfinished request, so this
        // holds whether or not the outbound connected before refusing.
        EXPECT_EQ(proxy.finished_head(), "") << host;
    }
}

}  // namespace
}  // namespace corvanta::proxy
