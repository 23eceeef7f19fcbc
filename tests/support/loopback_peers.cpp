#include "support/loopback_peers.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <future>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "support/loopback.hpp"

namespace corvanta::testing {

using asio::ip::tcp;

namespace {
const tcp::endpoint kLoopbackAny(asio::ip::address_v4::loopback(), 0);

// Wakes a blocking accept on `port` with a connection of our own (closing or
// shutting down the listening socket does not wake it on every system).
void poke(std::uint16_t port) {
    asio::io_context io;
    tcp::socket s(io);
    std::error_code ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
}
}  // namespace

void echo(tcp::socket& s) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        std::error_code ec;
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        // End of stream and a read error both lead to the shutdown below; a failed write returns
        // at once.
        if (ec) break;
        asio::write(s, asio::buffer(buf.data(), n), ec);
        if (ec) return;
    }
    std::error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
}

ThreadedServer::ThreadedServer(Serve serve, std::uint16_t port)
    : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), port)), serve_(std::move(serve)) {
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] {
        for (;;) {
            std::error_code ec;
            tcp::socket s = acceptor_.accept(ec);
            // The flag is read after accept, so the destructor's wake-up connection is neither
            // counted nor served; it must therefore be set before that connection is made.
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
    poke(port_);
    accept_thread_.join();
    // No worker can be added once the accept thread has ended. Each join lasts until its serve
    // call returns, so an echo still waiting for its client's end of stream holds up the
    // destructor.
    std::lock_guard g(mu_);
    for (auto& w : workers_) w.join();
}

SilentListener::SilentListener() : acceptor_(io_, kLoopbackAny) { port_ = acceptor_.local_endpoint().port(); }

UnansweredListener::UnansweredListener() : acceptor_(io_, kLoopbackAny) {
    // Listening again shrinks the accept queue to the minimum; the connects below then fill it,
    // and their sockets stay in fillers_ to keep it full.
    acceptor_.listen(0);
    port_ = acceptor_.local_endpoint().port();
    for (int i = 0; i < 4; ++i) {
        auto s = std::make_unique<tcp::socket>(io_);
        s->async_connect(acceptor_.local_endpoint(), [](std::error_code) {});
        fillers_.push_back(std::move(s));
    }
    // Leaves time for the handshakes that fit the queue; the other connects may still be pending
    // when this returns.
    io_.run_for(std::chrono::milliseconds(200));
}

struct GreetingPeer::State {
    asio::io_context io;
    tcp::acceptor acceptor{io, kLoopbackAny};
    std::vector<std::uint8_t> reply;
    std::promise<std::vector<std::uint8_t>> first;
    bool first_set = false;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

GreetingPeer::GreetingPeer(std::vector<std::uint8_t> reply) : state_(std::make_shared<State>()) {
    state_->reply = std::move(reply);
    port_ = state_->acceptor.local_endpoint().port();
    state_->thread = std::thread([s = state_] {
        for (;;) {
            std::error_code ec;
            tcp::socket sock(s->io);
            s->acceptor.accept(sock, ec);
            if (ec || s->stopping) return;
            std::array<std::uint8_t, 3> greeting{};
            asio::read(sock, asio::buffer(greeting), ec);
            // A promise takes one value, so later connections leave it alone. The flag needs no
            // lock because only this thread touches it.
            if (!s->first_set) {
                s->first_set = true;
                s->first.set_value(ec ? std::vector<std::uint8_t>{}
                                      : std::vector<std::uint8_t>(greeting.begin(), greeting.end()));
            }
            if (!s->reply.empty()) asio::write(sock, asio::buffer(s->reply), ec);
        }
    });
}

GreetingPeer::~GreetingPeer() {
    std::error_code ec;
    state_->stopping = true;
    poke(port_);
    state_->thread.join();
    state_->acceptor.close(ec);
}

std::vector<std::uint8_t> GreetingPeer::first_greeting() {
    // get_future throws on a second call, which is why the greeting can be asked for only once.
    auto fut = state_->first.get_future();
    if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return {};
    return fut.get();
}

}  // namespace corvanta::testing
