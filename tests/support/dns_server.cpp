/*
 * Serves UDP queries from one blocking thread: a datagram is stored, counted and then handed to
 * the respond callback, whose result goes back to the sender.
 */
#include "support/dns_server.hpp"

#include <asio/buffer.hpp>

namespace corvanta::testing {

FakeDnsServer::FakeDnsServer(Respond respond)
    : socket_(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)), respond_(std::move(respond)) {
    thread_ = std::thread([this] {
        std::vector<std::uint8_t> buf(2048);
        for (;;) {
            asio::ip::udp::endpoint from;
            std::error_code ec;
            std::size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec) return;
            if (n == 0) return;  // the destructor's wake-up
            Bytes q(buf.begin(), buf.begin() + n);
            {
                // Recording comes before the reply, so a test that has its answer also finds the
                // query in received().
                std::lock_guard g(mu_);
                received_.push_back(q);
            }
            ++queries_;
            // The callback runs on the server thread with the lock released, so it may call
            // received() itself.
            if (auto reply = respond_(q)) socket_.send_to(asio::buffer(*reply), from, 0, ec);
        }
    });
}

FakeDnsServer::~FakeDnsServer() {
    // A zero-length datagram makes the blocked receive return with n == 0; the join must finish
    // before the members the thread uses are destroyed.
    asio::ip::udp::socket poke(io_, asio::ip::udp::v4());
    std::error_code ec;
    poke.send_to(asio::buffer(static_cast<const void*>(nullptr), 0), socket_.local_endpoint(), 0, ec);
    thread_.join();
}

base::SocketAddr FakeDnsServer::address() const {
    return base::SocketAddr(base::Ipv4Addr(127, 0, 0, 1), socket_.local_endpoint().port());
}

std::vector<Bytes> FakeDnsServer::received() const {
    std::lock_guard g(mu_);
    return received_;
}

}  // namespace corvanta::testing
