/*
 * Provides real TCP peers on loopback, each on a port the system picked. Constructors start the
 * listener, thread or child process, and destructors end it, so a peer lives as long as the object
 * in the test. GreetingPeer passes the first greeting from its own thread to the test through a
 * promise.
 */
#include "loopback_peers.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

extern char** environ;

namespace corvanta::health::testing {

using asio::ip::tcp;

namespace {
// Port 0 asks the system for a free port; the number is read back from the bound acceptor.
const tcp::endpoint kLoopbackAny(asio::ip::address_v4::loopback(), 0);
}

std::uint16_t closed_port() {
    asio::io_context io;
    tcp::acceptor a(io, kLoopbackAny);
    return a.local_endpoint().port();
}

// This acceptor constructor opens, binds and listens in one go, which is enough for the kernel to
// complete connections.
SilentListener::SilentListener() : acceptor_(io_, kLoopbackAny) { port_ = acceptor_.local_endpoint().port(); }

struct GreetingPeer::State {
    asio::io_context io;
    tcp::acceptor acceptor{io, kLoopbackAny};
    std::vector<std::uint8_t> reply;
    std::promise<std::vector<std::uint8_t>> first;
    // Touched by the peer thread alone, so it needs no lock. It guards the promise, whose value
    // can be set just once.
    bool first_set = false;
    std::thread thread;
};

GreetingPeer::GreetingPeer(std::vector<std::uint8_t> reply) : state_(std::make_shared<State>()) {
    state_->reply = std::move(reply);
    port_ = state_->acceptor.local_endpoint().port();
    // Started last, when the reply is already in place, because the thread reads it without a
    // lock.
    state_->thread = std::thread([s = state_] {
        for (;;) {
            std::error_code ec;
            tcp::socket sock(s->io);
            s->acceptor.accept(sock, ec);
            if (ec) return;  // closed by the destructor
            std::array<std::uint8_t, 3> greeting{};
            // Waits for all three bytes or an error; a shorter greeting is recorded as an empty
            // vector.
            asio::read(sock, asio::buffer(greeting), ec);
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
    ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);  // wakes the blocking accept
    // The thread must be finished before the acceptor is closed, since it uses the same object.
    state_->thread.join();
    state_->acceptor.close(ec);
}

std::vector<std::uint8_t> GreetingPeer::first_greeting() {
    // A promise gives out its future once, so call this once per peer; a second call throws.
    auto fut = state_->first.get_future();
    if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return {};
    return fut.get();
}

Microsocks::Microsocks(std::vector<std::string> extra_args) {
    port_ = closed_port();
    std::vector<std::string> args = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // These pointers refer into the strings of `args`, which must not change or go away before the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "microsocks", nullptr, nullptr, argv.data(), environ) != 0) return;
    pid_ = pid;
    // Bounded wait until it listens.
    asio::io_context io;
    // Up to 100 tries with 30 ms pauses, about 3 seconds of waiting.
    for (int i = 0; i < 100 && !ready_; ++i) {
        tcp::socket s(io);
        std::error_code ec;
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
        if (!ec) ready_ = true;
        else std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
}

Microsocks::~Microsocks() {
    // Also keeps -1 away from kill, where it would mean every process this user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

}  // namespace corvanta::health::testing
