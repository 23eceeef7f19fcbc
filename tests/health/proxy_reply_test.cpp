/*
 * Checks how a peer's answer to a proxy probe becomes a verdict and a message for the user. The
 * table tests hand made-up replies (bytes plus the way reading ended) straight to the SOCKS5 or
 * CONNECT judge and compare both the flag and the exact text. The last test runs probe_proxy over
 * loopback against scripted peers, so connecting, sending, reading and judging are covered
 * together. There the server callback stores the request it saw under a mutex, and the test reads
 * it back under the same one.
 */
#include "health/proxy_reply.hpp"

#include <gtest/gtest.h>

#include <array>
#include <mutex>

#include <asio/write.hpp>

#include "health/node_probe.hpp"
#include "support/loopback.hpp"
#include "support/loopback_peers.hpp"
#include "support/run_coroutine.hpp"

namespace corvanta::health {
namespace {

using namespace std::chrono_literals;
using End = PeerReply::End;

// Shows up in the expected timeout texts of both tables: 1500ms is printed as "1.5 秒", so a new
// value here means new texts there.
constexpr auto kLimit = 1500ms;

// One table row: the reply is the input, the other two members are the expected verdict. The
// message also labels a failed flag check, as all rows fail on the same line.
struct Case {
    PeerReply reply;
    bool proxy;
    std::string message;
};

// The first byte decides: a two-byte answer starting with 5 is a SOCKS5 server. [5, 255] means
// that no offered method was accepted, which still proves a proxy, so the flag stays true and only
// the message is weaker. A lone [5] is not enough, and its message depends on whether the peer
// closed or the time ran out.
TEST(ProxyReply, Socks5AnswersAreProxiesEverythingElseIsNamed) {
    // Binary replies pass an explicit length: without it the string would end at the zero byte and
    // "\x05\x00" would arrive as one byte.
    const Case cases[] = {
        {{std::string("\x05\x00", 2), End::complete, {}}, true, "SOCKS5 握手成功"},
        {{std::string("\x05\x02", 2), End::complete, {}}, true, "SOCKS5 握手成功"},
        {{std::string("\x05\xFF", 2), End::complete, {}}, true, "代理端口连通"},
        {{std::string("\x04\x5b", 2), End::complete, {}}, false, "对端不是 SOCKS5 代理: 它对 SOCKS5 握手回复 [4, 91]"},
        {{"HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\n", End::complete, {}},
         false,
         "对端不是 SOCKS5 代理: 它对 SOCKS5 握手回复 \"HTTP/1.1 400 Bad Request\""},
        {{std::string("\x05", 1), End::closed, {}}, false, "对端回复 [5] 后关闭连接: 该端口不是 SOCKS5 代理"},
        {{"", End::closed, {}}, false, "对端未回复 SOCKS5 握手即关闭连接: 该端口不是 SOCKS5 代理"},
        {{"", End::timed_out, {}}, false, "1.5 秒内未收到 SOCKS5 握手回复: 该端口不是可用的 SOCKS5 代理"},
        {{std::string("\x05", 1), End::timed_out, {}},
         false,
         "1.5 秒内未收到 SOCKS5 握手回复 (只收到 [5]): 该端口不是可用的 SOCKS5 代理"},
    };
    for (const auto& c : cases) {
        const auto v = judge_socks5_reply(c.reply, kLimit);
        EXPECT_EQ(v.proxy, c.proxy) << c.message;
        EXPECT_EQ(v.message, c.message);
    }
}

// A 407 comes from a proxy that wants a login, so it counts as one. Any other well-formed status
// line here reads as a refused CONNECT, and anything else as not HTTP. "HTTP/1.1 2000 OK" falls in
// the last group although it begins with 200, because the code has four digits.
TEST(ProxyReply, ConnectAnswersOf2xxAnd407AreProxiesEverythingElseIsNamed) {
    // Only the first line is quoted, so the 501 row loses its header and body. The endless line of
    // 'H' is cut to 80 characters plus "...", and the answer starting with byte 5 is listed as
    // numbers instead of quoted.
    const Case cases[] = {
        {{"HTTP/1.1 200 Connection established\r\n", End::complete, {}}, true, "HTTP 代理端口就绪"},
        {{"HTTP/1.0 200\n", End::complete, {}}, true, "HTTP 代理端口就绪"},
        {{"HTTP/1.1 407 Proxy Authentication Required\r\n", End::complete, {}},
         true,
         "HTTP 代理端口就绪 (代理要求认证: 407)"},
        // A web server that does not do CONNECT, and a proxy that refuses the
        // tunnel: the status line is quoted.
        {{"HTTP/1.0 501 Unsupported method ('CONNECT')\r\nServer: SimpleHTTP\r\n\r\n<html>", End::complete, {}},
         false,
         "该端口不是可用的 HTTP 代理: 它拒绝了 CONNECT，回复 \"HTTP/1.0 501 Unsupported method ('CONNECT')\""},
        {{"HTTP/1.1 405 Not Allowed\r\n", End::complete, {}},
         false,
         "该端口不是可用的 HTTP 代理: 它拒绝了 CONNECT，回复 \"HTTP/1.1 405 Not Allowed\""},
        {{"HTTP/1.0 403 Access violation\r\n", End::complete, {}},
         false,
         "该端口不是可用的 HTTP 代理: 它拒绝了 CONNECT，回复 \"HTTP/1.0 403 Access violation\""},
        // Not a status line at all: a SOCKS5 server's answer, text, a line
        // that never ends.
        {{std::string("\x05\xFF\n", 3), End::complete, {}}, false, "对端不是 HTTP 代理: 它对 CONNECT 回复 [5, 255, 10]"},
        {{"SSH-2.0-OpenSSH_9.2\r\n", End::complete, {}}, false, "对端不是 HTTP 代理: 它对 CONNECT 回复 \"SSH-2.0-OpenSSH_9.2\""},
        {{"HTTP/1.1 2000 OK\r\n", End::complete, {}}, false, "对端不是 HTTP 代理: 它对 CONNECT 回复 \"HTTP/1.1 2000 OK\""},
        {{std::string(kMaxStatusLine, 'H'), End::complete, {}},
         false,
         "对端不是 HTTP 代理: 它对 CONNECT 回复 \"" + std::string(80, 'H') + "...\""},
        {{"", End::closed, {}}, false, "对端未回复 CONNECT 即关闭连接: 该端口不是 HTTP 代理"},
        {{"", End::timed_out, {}}, false, "1.5 秒内未收到对 CONNECT 的 HTTP 回复: 该端口不是可用的 HTTP 代理"},
    };
    for (const auto& c : cases) {
        const auto v = judge_http_connect_reply(c.reply, kLimit);
        EXPECT_EQ(v.proxy, c.proxy) << c.message;
        EXPECT_EQ(v.message, c.message);
    }
}

// The quoted form stops at the line end, writes the escape byte as the four characters \x1b and
// replaces the stray 0xFF with U+FFFD (EF BF BD in UTF-8).
TEST(ProxyReply, QuotedRepliesAreEscapedAndValidText) {
    // A peer's bytes end up in a JSON reply and a toast: no control
    // characters, no broken UTF-8.
    EXPECT_EQ(describe_reply("HTTP/1.1 400 \x1b[31mred\xff\r\n"), "\"HTTP/1.1 400 \\x1b[31mred\xEF\xBF\xBD\"");
    // Nine bytes go in and eight are listed; the ninth becomes "...".
    EXPECT_EQ(describe_reply(std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08", 9)), "[0, 1, 2, 3, 4, 5, 6, 7, ...]");
}

// The tunnel target is the proxy itself, so the probe names no third host. The same host and port
// go into the request line and the Host header.
TEST(ProxyReply, ConnectGoesToTheProxysOwnAddress) {
    EXPECT_EQ(probe_connect_request("127.0.0.1", 8888), "CONNECT 127.0.0.1:8888 HTTP/1.1\r\nHost: 127.0.0.1:8888\r\n\r\n");
    EXPECT_EQ(probe_connect_request("proxy.example", 3128),
              "CONNECT proxy.example:3128 HTTP/1.1\r\nHost: proxy.example:3128\r\n\r\n");
    // An IPv6 address needs brackets, or its colons would run into the one before the port.
    EXPECT_EQ(probe_connect_request("::1", 3128), "CONNECT [::1]:3128 HTTP/1.1\r\nHost: [::1]:3128\r\n\r\n");
}

// The whole probe against scripted peers: what it sends, and that the
// verdict follows what came back.
TEST(ProbeProxy, AnswersDecideAndTheRequestIsSentAsIs) {
    std::string request_seen;
    std::mutex mu;
    // The handler outlives this call, so it copies the answer; a reference to the parameter would
    // dangle. The text and the mutex are captured by reference and are declared before the
    // servers, so they are destroyed after them.
    auto serve_with = [&](std::string answer) {
        return [&, answer](asio::ip::tcp::socket& s) {
            std::array<char, 256> buf{};
            std::error_code ec;
            // A single read of at most 256 bytes: the comparison below counts on the whole request
            // arriving in it.
            const auto n = s.read_some(asio::buffer(buf), ec);
            {
                // Stored before the answer is written, so a probe that has read the answer finds
                // the request already recorded.
                std::lock_guard g(mu);
                request_seen.assign(buf.data(), n);
            }
            asio::write(s, asio::buffer(answer), ec);
        };
    };
    // The second value limits the wait for the reply; the silent peer below gets 200ms there and
    // the message says 0.2.
    const ProbeLimits patient{5000ms, 5000ms};
    testing::ThreadedServer web(serve_with("HTTP/1.0 501 Unsupported method ('CONNECT')\r\n\r\n<html></html>"));
    const auto refused = testing::run_coroutine(probe_proxy("127.0.0.1", web.port(), "HTTP", patient));
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.latency_ms, 0.0);
    EXPECT_EQ(refused.message,
              "该端口不是可用的 HTTP 代理: 它拒绝了 CONNECT，回复 \"HTTP/1.0 501 Unsupported method ('CONNECT')\"");
    {
        std::lock_guard g(mu);
        EXPECT_EQ(request_seen, probe_connect_request("127.0.0.1", web.port()));
    }

    testing::ThreadedServer tunnel(serve_with("HTTP/1.1 200 Connection established\r\n\r\n"));
    const auto ok = testing::run_coroutine(probe_proxy("127.0.0.1", tunnel.port(), "https", patient));
    EXPECT_TRUE(ok.success);
    EXPECT_EQ(ok.message, "HTTP 代理端口就绪");
    // A success reports at least 0.1, which keeps it apart from the 0.0 of a failure.
    EXPECT_GE(ok.latency_ms, 0.1);

    testing::GreetingPeer socks({0x05, 0x00});
    const auto handshake = testing::run_coroutine(probe_proxy("127.0.0.1", socks.port(), "SOCKS5", patient));
    EXPECT_TRUE(handshake.success);
    EXPECT_EQ(handshake.message, "SOCKS5 握手成功");
    // Version 5, one method offered, and that method is "no authentication".
    EXPECT_EQ(socks.first_greeting(), (std::vector<std::uint8_t>{0x05, 0x01, 0x00}));

    // Connected but silent: the reply limit ends it, as a failure.
    testing::SilentListener silent;
    const auto mute = testing::run_coroutine(probe_proxy("127.0.0.1", silent.port(), "SOCKS5", {5000ms, 200ms}));
    EXPECT_FALSE(mute.success);
    EXPECT_EQ(mute.message, "0.2 秒内未收到 SOCKS5 握手回复: 该端口不是可用的 SOCKS5 代理");

    const auto closed = testing::run_coroutine(probe_proxy("127.0.0.1", testing::closed_loopback_port(), "HTTP"));
    EXPECT_FALSE(closed.success);
    EXPECT_TRUE(closed.message.starts_with("连接被拒绝: ")) << closed.message;
}

}  // namespace
}  // namespace corvanta::health
