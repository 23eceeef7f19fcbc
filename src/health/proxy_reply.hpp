// What a port answered to a proxy's opening message, and whether that answer
// is the one a proxy of the kind asked for gives: a port that merely accepts
// connections (a web server, a database) is no proxy, and a node saved on it
// would fail every connection.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace corvanta::health {

// How much of an answer a reader waits for.
enum class ReplyShape {
    socks5_method,     // the two bytes of a SOCKS5 method selection
    http_status_line,  // up to the end of the first line
};

// What the peer sent within the limit, and how the wait ended.
struct PeerReply {
    enum class End {
        complete,   // as much as the shape needs arrived
        closed,     // the peer closed, or the read failed, before that
        timed_out,  // the limit passed before that
    };
    std::string bytes;  // everything read (a few hundred bytes at most)
    End end = End::timed_out;
    std::error_code error;  // when closed: why
    bool operator==(const PeerReply&) const = default;
};

// A status line longer than this is no proxy's.
inline constexpr std::size_t kMaxStatusLine = 1024;

// Reads from `socket` until the answer has the shape, the peer closes or
// `limit` passes. The calling coroutine's executor must be the socket's.
asio::awaitable<PeerReply> read_reply(asio::ip::tcp::socket& socket, ReplyShape shape,
                                      std::chrono::steady_clock::duration limit);

// The verdict on one answer: whether the port is a proxy of the kind asked
// for, and the text that says what it is (or what was wrong).
struct ReplyVerdict {
    bool proxy = false;
    std::string message;
    bool operator==(const ReplyVerdict&) const = default;
};

// The answer to the greeting 05 01 00. A SOCKS5 server answers 05 and the
// method it chose: 00 or 02 is a handshake ("SOCKS5 握手成功"), FF (none of
// the offered methods: a server that wants a password) a SOCKS5 server all
// the same ("代理端口连通"). Anything else, silence included, is no SOCKS5
// server, and the message says what came instead. `limit` is the wait the
// reply had, named in the message of a silent peer.
ReplyVerdict judge_socks5_reply(const PeerReply& reply, std::chrono::steady_clock::duration limit);

// The answer to a CONNECT. A proxy answers with a well-formed status line:
// 2xx opened the tunnel ("HTTP 代理端口就绪"), 407 asks for credentials (the
// proxy is there; the node's user name and password are for its
// connections). Any other status (a web server's 400, 405 or 501, a
// proxy's 403 or 5xx) says the port does not serve as an HTTP proxy for us,
// and the message quotes the status line; silence or anything that is no
// status line is no HTTP server at all.
ReplyVerdict judge_http_connect_reply(const PeerReply& reply, std::chrono::steady_clock::duration limit);

// The first bytes of an answer as a message may show them: the first line
// quoted (escaped, at most 80 bytes) when it begins with printable text,
// else the first bytes in decimal ("[5, 255]").
std::string describe_reply(std::string_view bytes);

// The CONNECT request a probe sends: to the proxy's own address and port,
// so that a proxy that opens the tunnel connects only to itself and the
// probe reaches nothing beyond it. An IPv6 literal goes in brackets.
std::string probe_connect_request(std::string_view server, std::uint16_t port);

}  // namespace corvanta::health
