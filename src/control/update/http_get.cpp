#include "control/update/http_get.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "base/asio_await.hpp"
#include "base/decimal_port.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "base/replacement_file.hpp"
#include "platform/listen_socket.hpp"

namespace corvanta::control {
namespace {

using asio::ip::tcp;
using base::use_tuple;

constexpr std::size_t kHeadCap = 64 * 1024;

// Takes the body's bytes as they arrive; false stops the fetch (too large,
// or the bytes cannot be kept).
using BodySink = std::function<bool(std::string_view)>;

// Splits the reply into head and body as it arrives: the head is kept until
// its blank line, and the status line decides whether the body is wanted.
class ReplyReader {
public:
    ReplyReader(std::uint64_t max_body, BodySink& sink) : max_body_(max_body), sink_(sink) {}

    // False when the reply cannot succeed any more.
    bool take(std::string_view bytes) {
        if (in_body_) return body(bytes);
        head_.append(bytes);
        const auto end = head_.find("\r\n\r\n");
        if (end == std::string::npos) return head_.size() <= kHeadCap;
        if (end > kHeadCap || !status_ok(std::string_view(head_).substr(0, end))) return false;
        in_body_ = true;
        return body(std::string_view(head_).substr(end + 4));
    }
    // Whether the reply was complete and successful at the server's close.
    bool finished() const { return in_body_; }
    std::uint64_t body_size() const { return body_size_; }

private:
    static bool status_ok(std::string_view head) {
        const std::string text = base::utf8_lossy(head);
        std::string_view line = text;
        if (auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
        if (line.ends_with('\r')) line.remove_suffix(1);
        return line.find(" 200 ") != std::string_view::npos;
    }
    bool body(std::string_view bytes) {
        if (bytes.empty()) return true;
        body_size_ += bytes.size();
        if (body_size_ > max_body_) return false;
        return sink_(bytes);
    }

    std::uint64_t max_body_;
    BodySink& sink_;
    std::string head_;
    bool in_body_ = false;
    std::uint64_t body_size_ = 0;
};

// The first address of the host, or nothing. The system's resolver cannot
// be interrupted once asked, so it runs on a thread of its own, which the
// fetch stops waiting for at the deadline (the thread ends with the lookup).
std::optional<tcp::endpoint> resolve_first(const HttpTarget& target, std::chrono::steady_clock::time_point deadline) {
    struct Lookup {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::optional<tcp::endpoint> endpoint;
    };
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, host = target.host, port = std::to_string(target.port)] {
            asio::io_context io;
            tcp::resolver resolver(io);
            std::error_code ec;
            auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
            std::lock_guard g(lookup->mu);
            if (!ec && !results.empty()) lookup->endpoint = results.begin()->endpoint();
            lookup->done = true;
            lookup->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    std::unique_lock g(lookup->mu);
    if (!lookup->cv.wait_until(g, deadline, [&] { return lookup->done; })) return std::nullopt;
    return lookup->endpoint;
}

// The socket and its one timer. The timer is set again before each step to
// the nearer of the step's deadline and the whole fetch's; when it fires,
// the socket is closed, which ends the step under way.
struct Connection {
    using TimePoint = std::chrono::steady_clock::time_point;
    Connection(asio::io_context& io, TimePoint end) : socket(io), timer(io), end(end) {}
    tcp::socket socket;
    asio::steady_timer timer;
    const TimePoint end;
    bool expired = false;

    void step(std::chrono::milliseconds limit) { step_until(std::chrono::steady_clock::now() + limit); }
    void step_until(TimePoint step_end) {
        timer.expires_at(std::min(end, step_end));
        timer.async_wait([this](std::error_code ec) {
            if (ec) return;  // set again, or the fetch ended
            expired = true;
            std::error_code ignored;
            socket.close(ignored);
        });
    }
};

// `connected_by`: the connection's deadline, counted from before the name
// was resolved.
asio::awaitable<bool> exchange(Connection& c, const HttpTarget& target, const tcp::endpoint& endpoint,
                               Connection::TimePoint connected_by, std::chrono::milliseconds read_limit,
                               ReplyReader& reader) {
    std::error_code oec;
    c.socket.open(endpoint.protocol(), oec);
    if (oec) co_return false;
    (void)platform::keep_from_children(static_cast<platform::NativeSocket>(c.socket.native_handle()));
    c.step_until(connected_by);
    auto [cec] = co_await c.socket.async_connect(endpoint, use_tuple);
    if (cec || c.expired) co_return false;
    const std::string request = http_request(target);
    c.step(read_limit);
    auto [wec, written] = co_await asio::async_write(c.socket, asio::buffer(request), use_tuple);
    if (wec || c.expired) co_return false;
    char chunk[16 * 1024];
    for (;;) {
        c.step(read_limit);
        auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(chunk), use_tuple);
        if (c.expired) co_return false;
        if (n > 0 && !reader.take(std::string_view(chunk, n))) co_return false;
        if (ec == asio::error::eof) co_return reader.finished();
        if (ec) co_return false;
    }
}

bool fetch(std::string_view url, const FetchLimits& limits, std::uint64_t max_body, BodySink sink) {
    auto target = parse_http_url(url);
    if (!target) return false;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + limits.total;
    const auto connected_by = std::min(end, start + limits.connect);
    auto endpoint = resolve_first(*target, connected_by);
    if (!endpoint) return false;
    asio::io_context io;
    Connection c(io, end);
    ReplyReader reader(max_body, sink);
    bool ok = false;
    auto done = [&](std::exception_ptr failure, bool result) {
        ok = !failure && result;
        c.timer.cancel();
        std::error_code ignored;
        c.socket.close(ignored);
    };
    asio::co_spawn(io, exchange(c, *target, *endpoint, connected_by, limits.read, reader), done);
    io.run();
    return ok;
}

}  // namespace

std::optional<HttpTarget> parse_http_url(std::string_view url) {
    url = base::trim(url);
    if (!url.starts_with("http://")) return std::nullopt;
    std::string_view rest = url.substr(7);
    HttpTarget target;
    const auto slash = rest.find('/');
    const std::string_view host_port = rest.substr(0, slash);
    target.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    target.host_line = std::string(host_port);
    const auto colon = host_port.find(':');
    target.host = std::string(host_port.substr(0, colon));
    if (colon != std::string_view::npos)
        target.port = base::parse_decimal_port(host_port.substr(colon + 1)).value_or(80);
    return target;
}

std::string http_request(const HttpTarget& target) {
    return "GET " + target.path + " HTTP/1.0\r\nHost: " + target.host_line +
           "\r\nUser-Agent: Corvanta/1.6.1\r\nConnection: close\r\n\r\n";
}

std::optional<std::string> http_get(std::string_view url, const FetchLimits& limits, std::uint64_t max_body) {
    std::string body;
    auto keep = [&body](std::string_view bytes) {
        body.append(bytes);
        return true;
    };
    if (!fetch(url, limits, max_body, keep)) return std::nullopt;
    return body;
}

std::optional<std::uint64_t> http_download(std::string_view url, const FetchLimits& limits, std::uint64_t max_body,
                                           const std::filesystem::path& file) {
    std::uint64_t size = 0;
    std::error_code ignored;
    bool ok = false;
    {
        // The body goes into a new file of its own, which replaces `file`
        // only once complete: a link planted at either name is never
        // written through.
        auto out = base::ReplacementFile::create_beside(file);
        if (out) {
            auto write = [&out, &size](std::string_view bytes) {
                size += bytes.size();
                return static_cast<bool>(out->write(bytes));
            };
            ok = fetch(url, limits, max_body, write) && out->commit(base::replacement_mode(file));
        }
    }
    if (!ok) {
        std::filesystem::remove(file, ignored);
        return std::nullopt;
    }
    return size;
}

}  // namespace corvanta::control
