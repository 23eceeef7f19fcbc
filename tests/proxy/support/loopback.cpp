/*
 * Supplies loopback sockets, payloads and a threaded server for the proxy tests, all using
 * blocking calls. The exchange functions play the application: a writer thread sends while the
 * caller reads, so a large payload cannot stall with both directions full. ThreadedServer gives
 * every accepted connection its own worker and joins them all on destruction.
 */
#include "support/loopback.hpp"

#include <array>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

namespace corvanta::proxy::testing {

Bytes make_payload(std::size_t size, std::uint32_t seed) {
    Bytes out(size);
    // The shifts below can never leave a zero state, so the + 1 keeps seed 0 usable. It starts at
    // x = 1, which becomes 0x42021, making the first byte 0x21.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = std::uint8_t(x);
    }
    return out;
}

std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

base::SocketAddr loopback(std::uint16_t port) { return base::SocketAddr(base::Ipv4Addr(127, 0, 0, 1), port); }

SocketPair make_socket_pair(asio::io_context& app_io, asio::io_context& flow_io) {
    tcp::acceptor acceptor(flow_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket app(app_io);
    // Connecting before accept() works on one thread because the listening socket's backlog
    // completes the connection.
    app.connect(acceptor.local_endpoint());
    tcp::socket flow = acceptor.accept();
    return SocketPair{std::move(app), std::move(flow)};
}

Exchange exchange(tcp::socket& app, const Bytes& payload) {
    std::thread writer([&] {
        std::error_code ec;
        asio::write(app, asio::buffer(payload), ec);
        app.shutdown(tcp::socket::shutdown_send, ec);
    });
    Exchange ex;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        std::error_code ec;
        std::size_t n = app.read_some(asio::buffer(buf), ec);
        if (ec) {
            // Only a clean end of stream leaves this false; a reset counts as a read error.
            ex.read_error = ec != asio::error::eof;
            break;
        }
        ex.received.insert(ex.received.end(), buf.begin(), buf.begin() + n);
    }
    writer.join();
    return ex;
}

Exchange echo_exchange(tcp::socket& app, const Bytes& payload) {
    std::thread writer([&] {
        std::error_code ec;
        asio::write(app, asio::buffer(payload), ec);
    });
    Exchange ex;
    ex.received.resize(payload.size());
    std::error_code ec;
    // Waits for the full echo before half-closing; the loop below then picks up any surplus bytes.
    std::size_t n = asio::read(app, asio::buffer(ex.received), ec);
    ex.received.resize(n);
    writer.join();
    app.shutdown(tcp::socket::shutdown_send, ec);
    std::array<std::uint8_t, 4096> buf;
    for (;;) {
        std::size_t m = app.read_some(asio::buffer(buf), ec);
        if (ec) {
            ex.read_error = ec != asio::error::eof;
            break;
        }
        ex.received.insert(ex.received.end(), buf.begin(), buf.begin() + m);
    }
    return ex;
}

void echo(tcp::socket& s) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        std::error_code ec;
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        asio::write(s, asio::buffer(buf.data(), n), ec);
        if (ec) return;
    }
    std::error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
}

ThreadedServer::ThreadedServer(Serve serve)
    : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), serve_(std::move(serve)) {
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] {
        for (;;) {
            std::error_code ec;
            tcp::socket s = acceptor_.accept(ec);
            // Checked after accept so that the destructor's wake-up connection is not served.
            if (ec || stopping_) return;
            ++accepted_;
            std::lock_guard g(mu_);
            workers_.emplace_back([this, s = std::move(s)]() mutable {
                serve_(s);
                std::error_code ignored;
                s.close(ignored);
            });
        }
    });
}

ThreadedServer::~ThreadedServer() {
    stopping_ = true;
    // Wake the blocking accept with a connection of our own.
    {
        asio::io_context io;
        tcp::socket poke(io);
        std::error_code ec;
        poke.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
    }
    // Joined first, so no worker can be added while the list is walked. Each `serve_` call must
    // return by itself, or the joins below block.
    accept_thread_.join();
    std::lock_guard g(mu_);
    for (auto& w : workers_) w.join();
}

}  // namespace corvanta::proxy::testing
