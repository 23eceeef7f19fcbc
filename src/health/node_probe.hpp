// Reachability probes of one proxy endpoint. The probe pass's: can we open a
// TCP connection, and does a SOCKS5 server answer its greeting? The one a
// user asks for about an address: does a proxy of the kind named answer
// there? The answer is always a result, never an error: the dashboard shows
// the message text as it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/json_record.hpp"
#include "proxy/direct_resolver.hpp"

namespace corvanta::health {

struct ProbeResult {
    bool success = false;
    double latency_ms = 0;  // 0 when the probe failed
    std::string message;
    bool operator==(const ProbeResult&) const = default;
};

constexpr auto json_record(base::json::Tag<ProbeResult>) {
    namespace j = base::json;
    return j::record<ProbeResult>("struct ProbeResult", j::field<&ProbeResult::success>("success"),
                                  j::field<&ProbeResult::latency_ms>("latency_ms"),
                                  j::field<&ProbeResult::message>("message"));
}

// The fixed messages of a probe.
namespace probe_message {
inline constexpr const char* kTimeout = "连接超时 (Timeout)";
inline constexpr const char* kRefusedPrefix = "连接被拒绝: ";
inline constexpr const char* kHttpReady = "HTTP 代理端口就绪";
inline constexpr const char* kSocks5Ok = "SOCKS5 握手成功";
inline constexpr const char* kPortAnswers = "代理端口连通";
inline constexpr const char* kTcpOnly = "TCP 连通";
inline constexpr const char* kTaskFailed = "测速任务异常";
}  // namespace probe_message

// Time limits of a probe. The product always uses the defaults; tests shorten
// them so that silent peers do not cost seconds.
struct ProbeLimits {
    std::chrono::milliseconds connect{2000};      // resolution and connection together
    std::chrono::milliseconds socks_reply{1500};  // the reply to the greeting (probe_proxy: or to CONNECT)
};

// Probes `server`:`port`. A protocol text that contains "HTTP" in any letter
// case is treated as an HTTP proxy (connected = ready); everything else as
// SOCKS5 (greeting 05 01 00, two reply bytes awaited). The connection is
// always closed before the result is returned. With a `direct` path it goes
// out as the direct outbound's do (connect_within), so that a probe of any
// address while capture is on meets that address and not our own capture,
// which would accept every connection; without one: the system resolver and
// the ordinary routing.
asio::awaitable<ProbeResult> probe_node(std::string server, std::uint16_t port, std::string protocol,
                                        ProbeLimits limits = {}, proxy::DirectPathHandle direct = nullptr);

// The probe of one address that a user asks for (POST /api/proxies/test):
// connected as probe_node is, it succeeds only when the port answers as a
// proxy of the kind named (proxy_reply.hpp): a SOCKS5 method selection to
// the greeting 05 01 00, or a CONNECT (to the proxy's own address) answered
// with 2xx or 407. Anything else, silence within `limits.socks_reply`
// included, is a failure whose message says what the port answered. The
// latency is taken when the answer has come.
asio::awaitable<ProbeResult> probe_proxy(std::string server, std::uint16_t port, std::string protocol,
                                         ProbeLimits limits = {}, proxy::DirectPathHandle direct = nullptr);

// The reported latency of a successful probe that took `elapsed`: tenths of
// a millisecond, halves away from zero, at least 0.1.
double probe_latency_ms(std::chrono::steady_clock::duration elapsed);

// The time a TCP connection to `server`:`port` took to open (resolution
// included), or nothing when it failed or did not open within `limit`. The
// connection is closed at once, nothing sent. The diagnosis's handshake.
asio::awaitable<std::optional<std::chrono::steady_clock::duration>> tcp_handshake_time(
    std::string server, std::uint16_t port, std::chrono::steady_clock::duration limit);

// Whether a protocol text names an HTTP proxy (full Unicode upper case).
bool probe_treats_as_http(std::string_view protocol);

}  // namespace corvanta::health
