// The update path's own HTTP/1.0 client: one GET of an "http://" URL,
// blocking, over a private Asio context on the calling thread (run it on the
// blocking pool's long lane). No HTTP library, no TLS, no redirects.
//
// The request is exactly:
//   GET <path> HTTP/1.0
//   Host: <host and port as written in the URL>
//   User-Agent: Corvanta/1.6.1
//   Connection: close
// The fetch has three deadlines: for name resolution and the connection, for
// the request's write and each read, and for the whole fetch; and the body a
// size cap: a silent, slow or endless server cannot hold a thread or fill
// memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::control {

// What a URL names: host and port to connect to, and the request's parts.
struct HttpTarget {
    std::string host;       // before the first ":" of host-and-port
    std::uint16_t port = 80;  // 80 without a port or for one that does not read
    std::string host_line;  // host-and-port exactly as written
    std::string path;       // from the first "/" on, query included; "/" without one
    bool operator==(const HttpTarget&) const = default;
};

struct FetchLimits {
    // The whole fetch, name resolution included.
    std::chrono::milliseconds total;
    // Name resolution and the connection together.
    std::chrono::milliseconds connect{std::chrono::seconds(4)};
    // The request's write, and each read: a server that goes silent is let
    // go well before the total deadline.
    std::chrono::milliseconds read{std::chrono::seconds(4)};
};

// The URL trimmed must start with lower-case "http://"; nothing otherwise.
std::optional<HttpTarget> parse_http_url(std::string_view url);

// The request bytes for the target.
std::string http_request(const HttpTarget& target);

// The body of a 200 reply (the status line contains " 200 "), read until the
// server closes: the bytes after the first CR LF CR LF. Nothing on any
// failure: URL, resolution (only the first address is tried), connection,
// a deadline, another status, a head without its blank line within 64 KiB, or
// a body above `max_body` bytes.
std::optional<std::string> http_get(std::string_view url, const FetchLimits& limits, std::uint64_t max_body);

// The same, the body streamed into a new file that replaces `file` once the
// body is complete. The body's size on success; on failure nothing, and
// `file` is removed.
std::optional<std::uint64_t> http_download(std::string_view url, const FetchLimits& limits, std::uint64_t max_body,
                                           const std::filesystem::path& file);

}  // namespace corvanta::control
