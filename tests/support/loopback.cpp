#include "support/loopback.hpp"

#include <array>
#include <thread>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "base/asio_await.hpp"

namespace corvanta::testing {

std::string connection_refused_text() {
    return base::io_error(asio::error::make_error_code(asio::error::connection_refused)).message();
}

Bytes make_payload(std::size_t size, std::uint32_t seed) {
    Bytes out(size);
    // Xorshift steps, with the low byte of each state as output; seed 0 starts at x = 1, goes to
    // 0x42021 and yields 0x21 first.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = std::uint8_t(x);
    }
    return out;
}

std::uint16_t free_loopback_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

bool wait_until_listening(std::uint16_t port, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    asio::io_context io;
    for (;;) {
        // A fresh socket for each attempt, since one whose connect failed is not reliably
        // reusable. The deadline is checked after the attempt, so even a limit of zero tries once.
        tcp::socket s(io);
        std::error_code ec;
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
        if (!ec) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

base::SocketAddr loopback(std::uint16_t port) { return base::SocketAddr(base::Ipv4Addr(127, 0, 0, 1), port); }

SocketPair make_socket_pair(asio::io_context& app_io, asio::io_context& flow_io) {
    tcp::acceptor acceptor(flow_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket app(app_io);
    // The kernel completes the handshake into the listen queue, so one thread can connect first
    // and accept afterwards.
    app.connect(acceptor.local_endpoint());
    tcp::socket flow = acceptor.accept();
    return SocketPair{std::move(app), std::move(flow)};
}

Exchange exchange(tcp::socket& app, const Bytes& payload) {
    // Writing and reading on one thread could deadlock once the socket buffers fill in both
    // directions.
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
    std::size_t n = asio::read(app, asio::buffer(ex.received), ec);
    // Shorter when the stream ended early: if 4 of 10 bytes came back, 4 remain.
    ex.received.resize(n);
    writer.join();
    app.shutdown(tcp::socket::shutdown_send, ec);
    std::array<std::uint8_t, 4096> buf;
    // Bytes past the payload's length are kept too, so a peer that sends too much shows in the
    // result.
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

}  // namespace corvanta::testing
