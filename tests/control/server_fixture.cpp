/*
 * Runs a control API server inside the test process and talks to it over real loopback TCP. The
 * RunningServer constructor opens the listener first, because the port it gets is passed to
 * ApiServer::create, then queues the serve coroutine and starts the threads that run it. On the
 * client side, exchange and IdleClient share the same helpers to connect, set time limits and read
 * until the server closes. Teardown must stop the context, join the threads and wait for blocking
 * jobs, in that order, before the members are destroyed.
 */
#include "server_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>

#include "base/blocking_pool.hpp"
#include "fakes/fake_process_sniffer.hpp"

namespace corvanta::testing {

namespace {

// `n` connections from 127.0.0.1:40000 and up to 192.0.2.1:443.
std::vector<proto::FlowMeta> loopback_connections(std::size_t n) {
    std::vector<proto::FlowMeta> out;
    for (std::size_t i = 0; i < n; ++i) {
        proto::FlowMeta f;
        // Sources differ by port alone: n = 2 gives 40000 and 40001. Ports stay distinct up to n =
        // 25536, which ends at 65535; beyond that the cast wraps.
        f.source = base::SocketAddr(base::Ipv4Addr(127, 0, 0, 1), static_cast<std::uint16_t>(40000 + i));
        f.target = proto::TargetAddr(base::SocketAddr(base::Ipv4Addr(192, 0, 2, 1), 443));
        out.push_back(f);
    }
    return out;
}

}  // namespace

RunningServer::RunningServer(const std::filesystem::path& dir, control::ApiServer::Options options,
                             std::size_t connections, std::shared_ptr<sniffer::ProcessSniffer> sniffer)
    : commands_(std::make_shared<RecordingCommandRunner>()) {
    // Port 0 lets the system choose a free one. The acceptor is listening from here on, so a
    // client connecting before serve runs waits in the backlog instead of being refused.
    asio::ip::tcp::acceptor listener(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = listener.local_endpoint().port();
    options.work_dir = dir;
    // When the caller brings a runner, commands() still returns the fixture's own one, which this
    // server was not given.
    if (!options.commands) options.commands = commands_;
    if (!sniffer) {
        auto fixed = std::make_shared<FakeProcessSniffer>();
        fixed->connections = loopback_connections(connections);
        // Our own requests, as the service's own account.
        fixed->requester = platform::Requester{::geteuid(), std::nullopt};
        sniffer = fixed;
    }
    auto created = control::ApiServer::create(sniffer, port_, std::move(options));
    // No thread has been started yet, so throwing here leaves nothing to join; the destructor does
    // not run for a half-built object.
    if (!created) throw std::runtime_error("the control API refused to start: " + created.error().one_line());
    server_ = std::move(*created);
    asio::co_spawn(io_, server_->serve(std::move(listener)), asio::detached);
    for (int i = 0; i < 2; ++i)
        threads_.emplace_back([this] {
            // The guard keeps run from returning when the context has nothing to do, so these
            // threads last until the destructor calls stop.
            auto work = asio::make_work_guard(io_);
            io_.run();
        });
}

RunningServer::~RunningServer() {
    // Stop ends run despite the work guards; handlers still queued are not run. Without it the
    // joins below would never return.
    io_.stop();
    for (auto& t : threads_) t.join();
    // A blocking job that has just handed its result to a route still holds
    // this context's executor on its own thread for a moment (the reply may
    // reach the test first): the context goes only once every job returned.
    // (This fixture also serves programs that are no tests: no gtest here.)
    if (!base::blocking_jobs_done(std::chrono::minutes(2))) {
        std::fputs("RunningServer: a blocking job is still running after 2 minutes\n", stderr);
        // Returning instead would destroy io_ while a job may still use its executor.
        std::abort();
    }
}

namespace {

int connect_loopback(std::uint16_t port, const char* source) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // The source port stays 0, so the system picks one and only the address is fixed.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd);
        // A source that is not a dotted IPv4 address ends here too, because inet_pton then does
        // not return 1.
        throw std::runtime_error("bind failed");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    return fd;
}

}  // namespace

IdleClient::IdleClient(std::uint16_t port, std::string_view bytes, const char* source)
    : fd_(connect_loopback(port, source)) {
    if (!bytes.empty()) ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

IdleClient::~IdleClient() { ::close(fd_); }

namespace {

void set_limits(int fd, std::chrono::milliseconds limit) {
    // 1500 ms becomes 1 s and 500000 us. The limit holds for each single send or recv, not for the
    // whole exchange, so a server that keeps sending restarts it. A limit of zero means no
    // timeout.
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return; otherwise SIGPIPE would end the test process.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string read_to_end(int fd, bool* timed_out) {
    std::string reply;
    char buf[4096];
    if (timed_out) *timed_out = false;
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // On this blocking socket EAGAIN means the receive timeout passed. Other errors, such as a
        // reset, end the loop with the flag still false, and the bytes read so far are returned in
        // either case.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && timed_out) *timed_out = true;
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    return reply;
}

}  // namespace

bool IdleClient::send(std::string_view bytes) { return send_all(fd_, bytes); }

std::string IdleClient::read_reply(std::chrono::milliseconds limit, bool* timed_out) {
    // The limits stay on the socket, so later sends on this client are bound by them as well.
    set_limits(fd_, limit);
    return read_to_end(fd_, timed_out);
}

std::string exchange(std::uint16_t port, std::string_view request, bool close_after,
                     std::chrono::milliseconds limit, bool* timed_out, const char* source) {
    int fd = connect_loopback(port, source);
    set_limits(fd, limit);
    // A failed send is not reported: the read below still collects whatever reply can be received.
    send_all(fd, request);
    // Closing only the sending side lets the server see the end of the request while the reply can
    // still come back.
    if (close_after) ::shutdown(fd, SHUT_WR);
    std::string reply = read_to_end(fd, timed_out);
    ::close(fd);
    return reply;
}

std::string reply_body(std::string_view reply) {
    // The first blank line counts, so one inside the body is kept. A reply without any gives the
    // same empty string as an empty body.
    auto at = reply.find("\r\n\r\n");
    return at == std::string_view::npos ? std::string() : std::string(reply.substr(at + 4));
}

std::string get_request(std::string_view path, std::string_view extra_headers) {
    // Each extra header line must end in CR LF itself; otherwise the last CR LF only ends that
    // line and the head has no blank line.
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra_headers) + "\r\n";
}

std::string post_request(std::string_view path, std::string_view body, std::string_view extra_headers) {
    // Content-Length counts bytes and follows the extra headers, so it overrides one given there:
    // framing takes the last parseable value.
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra_headers) +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
}

}  // namespace corvanta::testing
