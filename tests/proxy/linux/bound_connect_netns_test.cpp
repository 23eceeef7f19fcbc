// The service's own connections must leave through the physical card even
// while split routes send everything else into the virtual adapter. Built
// here for real: a client namespace whose 0.0.0.0/1 and 128.0.0.0/1 routes
// point into a TUN device, and a server namespace behind a veth pair that
// only the client's default route reaches.
#include <net/if.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "proxy/physical_connect.hpp"
#include "support/loopback.hpp"
#include "support/loopback_peers.hpp"
#include "support/network_namespace.hpp"
#include "support/run_coroutine.hpp"

namespace corvanta::proxy {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

constexpr std::uint16_t kServerPort = 7000;
const base::SocketAddr kServer(base::Ipv4Addr(203, 0, 113, 10), kServerPort);

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Two namespaces, deleted again on every path (also when set-up fails), made
// and deleted through the script that records them as the tests' own.
const std::string kAdd = CORVANTA_SOURCE_DIR "/scripts/test-netns.sh add ";
const std::string kDel = CORVANTA_SOURCE_DIR "/scripts/test-netns.sh del ";
class NetnsRig {
public:
    NetnsRig()
        : client_("cvpx-c-" + std::to_string(::getpid())), server_("cvpx-s-" + std::to_string(::getpid())) {
        const std::string c = "ip -n " + client_ + " ", s = "ip -n " + server_ + " ";
        const std::string pid = std::to_string(::getpid());
        ok_ = sh(kAdd + client_ + " " + pid) && sh(kAdd + server_ + " " + pid) && sh(c + "link set lo up") &&
              sh(s + "link set lo up") && sh(c + "link add v0 type veth peer name v1 netns " + server_) &&
              sh(c + "addr add 192.0.2.1/24 dev v0") && sh(c + "link set v0 up") &&
              sh(s + "addr add 192.0.2.2/24 dev v1") && sh(s + "link set v1 up") &&
              sh(s + "addr add 203.0.113.10/32 dev lo") && sh(c + "route add default via 192.0.2.2 dev v0") &&
              sh(c + "tuntap add dev tun0 mode tun") && sh(c + "link set tun0 up") &&
              sh(c + "addr add 198.51.100.1/24 dev tun0") && sh(c + "route add 0.0.0.0/1 dev tun0") &&
              sh(c + "route add 128.0.0.0/1 dev tun0");
    }
    ~NetnsRig() {
        sh(kDel + client_);
        sh(kDel + server_);
    }
    bool ok() const { return ok_; }
    const std::string& client() const { return client_; }
    const std::string& server() const { return server_; }

private:
    std::string client_, server_;
    bool ok_ = false;
};

// co_spawn into a parallel group needs a default-constructible value, which
// base::Result is not.
template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> aw) {
    co_return co_await std::move(aw);
}

// The connect, given up by the test after `patience` (for connects that
// have no limit of their own).
asio::awaitable<std::optional<base::Result<tcp::socket>>> connect_or_give_up(const PhysicalCard& card,
                                                                             base::SocketAddr addr,
                                                                             std::chrono::milliseconds limit,
                                                                             std::chrono::milliseconds patience) {
    asio::steady_timer timer(co_await asio::this_coro::executor, patience);
    auto [order, ex, result, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(co_await asio::this_coro::executor, boxed(connect_via_physical_nic(card, addr, limit)),
                           asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1) co_return std::nullopt;
    co_return std::move(result);
}

class BoundConnect : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
        ASSERT_TRUE(rig.ok()) << "namespace set-up failed";
        server = std::thread([this] {
            ASSERT_TRUE(testing::enter_network_namespace(rig.server()));
            asio::io_context io;
            tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("203.0.113.10"), kServerPort));
            ready.set_value();
            for (;;) {
                std::error_code ec;
                tcp::socket s = acceptor.accept(ec);
                if (ec || stop) return;
                testing::echo(s);
            }
        });
        ready.get_future().wait();
    }
    void TearDown() override {
        if (server.joinable()) {
            stop = true;
            // Wake the accept from inside the server namespace.
            EXPECT_TRUE(testing::run_in_network_namespace(rig.server(), [] {
                asio::io_context io;
                tcp::socket s(io);
                std::error_code ec;
                s.connect(tcp::endpoint(asio::ip::make_address("203.0.113.10"), kServerPort), ec);
            }));
            server.join();
        }
    }

    NetnsRig rig;
    std::thread server;
    std::promise<void> ready;
    std::atomic<bool> stop{false};
};

TEST_F(BoundConnect, BoundConnectLeavesThroughTheCardWhileAnUnboundOneGoesIntoTheAdapter) {
    ASSERT_TRUE(testing::run_in_network_namespace(rig.client(), [] {
        const unsigned card = ::if_nametoindex("v0");
        ASSERT_NE(card, 0u);

        // Unbound (no card known): the split routes swallow the SYN.
        PhysicalCard physical;
        asio::io_context io;  // outlives every socket the connects return
        auto unbound = testing::run_coroutine(io, connect_or_give_up(physical, kServer, 10s, 1500ms), {.threads = 2});
        EXPECT_TRUE(!unbound || !*unbound) << "an unbound connect must not reach the server";

        // Bound to the card: reaches the server and carries data.
        physical.set_index(card);
        auto bound = testing::run_coroutine(io, connect_or_give_up(physical, kServer, 5s, 6s), {.threads = 2});
        ASSERT_TRUE(bound);
        ASSERT_TRUE(*bound) << (*bound).error().debug();
        tcp::socket& s = **bound;
        const auto payload = testing::make_payload(200000, 9);
        std::thread writer([&] { asio::write(s, asio::buffer(payload)); });
        testing::Bytes back(payload.size());
        asio::read(s, asio::buffer(back));
        writer.join();
        EXPECT_EQ(back, payload);
        bool nodelay = false;
        asio::ip::tcp::no_delay opt;
        s.get_option(opt);
        nodelay = opt.value();
        EXPECT_TRUE(nodelay);
    }));
}

TEST_F(BoundConnect, ConnectThatNeverCompletesFailsAtItsLimit) {
    ASSERT_TRUE(testing::run_in_network_namespace(rig.client(), [] {
        // Bound to the adapter, which nobody reads: the SYN goes nowhere.
        const unsigned tun = ::if_nametoindex("tun0");
        ASSERT_NE(tun, 0u);
        PhysicalCard adapter;
        adapter.set_index(tun);
        const auto started = std::chrono::steady_clock::now();
        asio::io_context io;
        auto result = testing::run_coroutine(io, connect_or_give_up(adapter, kServer, 300ms, 5s), {.threads = 2});
        ASSERT_TRUE(result) << "the connect ignored its limit";
        ASSERT_FALSE(*result);
        EXPECT_EQ((*result).error().message(), "直连物理网卡等待连接超时");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    }));
}

}  // namespace
}  // namespace corvanta::proxy
