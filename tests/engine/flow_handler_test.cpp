// The flow handler's decision, registration and records, and the counting
// stream, with a scripted process lookup and in-memory stack streams.
#include <atomic>
#include <chrono>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <gtest/gtest.h>

#include "base/blocking_pool.hpp"
#include "engine/connection_tracker.hpp"
#include "engine/counting_stream.hpp"
#include "engine/flow_admission.hpp"
#include "engine/flow_handler.hpp"
#include "engine/local_proxy_listeners.hpp"
#include "fakes/fake_process_sniffer.hpp"
#include "netstack/shared_state.hpp"
#include "platform/current_process.hpp"
#include "platform/path_text.hpp"
#include "proxy/direct_resolver.hpp"
#include "support/dns_replies.hpp"
#include "support/dns_server.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/outbound_configs.hpp"
#include "support/run_coroutine.hpp"
#include "support/this_computer.hpp"

namespace corvanta::engine {
namespace {

using testing::LogCapture;
using testing::run_coroutine;

base::SocketAddr sa(const char* text) { return *base::SocketAddr::parse(text); }

struct Streams {
    std::shared_ptr<netstack::detail::StackShared> stack = std::make_shared<netstack::detail::StackShared>();
    std::shared_ptr<netstack::detail::ConnState> conn = std::make_shared<netstack::detail::ConnState>(stack);
    netstack::TcpStream stream(const char* local, const char* remote) {
        return netstack::TcpStream(conn, sa(local), sa(remote));
    }
};

TEST(FlowTarget, FakeAddressesTheyHoldBecomeDomains) {
    FakeIpPool pool;
    const base::Ipv4Addr fake = *pool.allocate("Example.COM");
    std::string domain = "stale";
    FakeIpHold hold;
    proto::TargetAddr t = flow_target(base::SocketAddr(fake, 443), pool, domain, hold);
    EXPECT_EQ(t.to_string(), "example.com:443");
    EXPECT_EQ(domain, "example.com");
    EXPECT_TRUE(hold);
    for (const char* remote : {"198.19.255.1:443", "198.20.0.1:443", "[2001:db8::1]:443", "203.0.113.7:80"}) {
        t = flow_target(sa(remote), pool, domain, hold);
        EXPECT_TRUE(t.is_socket()) << remote;
        EXPECT_EQ(t.to_string(), remote);
        EXPECT_EQ(domain, "");
        EXPECT_FALSE(hold);
    }
}

class FlowHandler : public ::testing::Test {
protected:
    FlowContext context(std::vector<proto::RuleConfig> rules, std::vector<proto::OutboundConfig> outbounds) {
        auto engine = router::RuleEngine::create(rules, router::default_outbound_tag(outbounds));
        EXPECT_TRUE(engine);
        return FlowContext{sniffer,
                           pool,
                           tracker,
                           std::make_shared<base::SnapshotSlot<router::RuleEngine>>(*engine),
                           std::make_shared<DispatcherSlot>(std::make_shared<const proxy::OutboundDispatcher>(
                               outbounds, std::make_shared<proxy::DirectPath>())),
                           blocking,
                           std::make_shared<LocalProxyListeners>(sniffer, blocking)};
    }
    // The upstreams of these flows listen on loopback.
    const testing::LoopbackPeersAreRemote upstreams_stand_for_remote_hosts;
    std::shared_ptr<testing::FakeProcessSniffer> sniffer = std::make_shared<testing::FakeProcessSniffer>();
    testing::FakeClock clock;
    std::shared_ptr<FakeIpPool> pool = std::make_shared<FakeIpPool>(clock.fn());
    std::shared_ptr<ConnectionTracker> tracker = std::make_shared<ConnectionTracker>();
    std::shared_ptr<base::BlockingPool> blocking = std::make_shared<base::BlockingPool>(1);
    LogCapture logs;
    Streams streams;
};

TEST_F(FlowHandler, DecidesByOwnerAndDomainRegistersAndHandsTheStreamToTheOutbound) {
    sniffer->owner = proto::ProcessInfo{"FlowAppOne", std::nullopt, std::nullopt, 4242};
    const base::Ipv4Addr fake = *pool->allocate("blocked.example");
    proto::RuleConfig rule;
    rule.name = "block it";
    rule.applications = std::vector<std::string>{"flowappone"};
    rule.domains = std::vector<std::string>{"blocked.example"};
    rule.outbound = "block";
    auto ctx = context({rule}, {});

    run_coroutine(handle_tcp_flow(streams.stream("10.255.0.2:40000", "198.18.0.2:443"), sa("10.255.0.2:40000"),
                                  base::SocketAddr(fake, 443), ctx));

    auto records = logs.records("corvanta_core::engine");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text,
              "[TUN] 捕获连接: 进程=[FlowAppOne] (源 10.255.0.2:40000) -> 目标 [blocked.example:443] | 命中规则: "
              "[block it] -> 转发: [block]");
    bool found = false;
    for (const auto& app : tracker->app_snapshots())
        if (app.name == "FlowAppOne") found = app.flow_count >= 1 && app.outbound == "block";
    EXPECT_TRUE(found);
    std::lock_guard g(streams.conn->mu);
    EXPECT_TRUE(streams.conn->dropped) << "the block outbound closes the application's connection";
}

TEST_F(FlowHandler, UnknownOwnerIsSystemAndAnUnknownOutboundClosesTheConnection) {
    proto::RuleConfig rule;
    rule.name = "nowhere";
    rule.outbound = "no-such-outbound";
    auto ctx = context({rule}, {});
    run_coroutine(handle_tcp_flow(streams.stream("10.255.0.2:40001", "203.0.113.7:443"), sa("10.255.0.2:40001"),
                                  sa("203.0.113.7:443"), ctx));
    auto records = logs.records("corvanta_core::engine");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].text.find("进程=[System]"), std::string::npos);
    EXPECT_EQ(records[1].level, spdlog::level::warn);
    EXPECT_EQ(records[1].text, "未找到对应出站策略: no-such-outbound");
    std::lock_guard g(streams.conn->mu);
    EXPECT_TRUE(streams.conn->dropped);
}

// (Rules that name applications: the owner is looked up before anything
// connects.)
TEST_F(FlowHandler, OurOwnConnectionIsClosedWithoutADecision) {
    sniffer->owner = proto::ProcessInfo{"corvanta", std::nullopt, std::nullopt, platform::current_process_id()};
    sniffer->answers_quickly = true;
    proto::RuleConfig rule;
    rule.name = "by application";
    rule.applications = std::vector<std::string>{"someapp"};
    rule.outbound = "direct";
    auto ctx = context({rule}, {});
    run_coroutine(handle_tcp_flow(streams.stream("10.255.0.2:40002", "203.0.113.7:443"), sa("10.255.0.2:40002"),
                                  sa("203.0.113.7:443"), ctx));
    auto records = logs.records("corvanta_core::engine");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::warn);
    std::lock_guard g(streams.conn->mu);
    EXPECT_TRUE(streams.conn->dropped);
}

// A loopback listener standing in for a flow's destination; every wait on
// it is bounded (10 s).
struct Upstream {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    asio::ip::tcp::socket accepted{io};
    std::atomic<bool> connected{false};

    // Waits for the flow's connection.
    bool accept() {
        acceptor.non_blocking(true);
        for (int i = 0; i < 1000; ++i) {
            std::error_code ec;
            acceptor.accept(accepted, ec);
            if (!ec) {
                connected = true;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    base::SocketAddr address() const {
        return base::SocketAddr(base::Ipv4Addr(127, 0, 0, 1), acceptor.local_endpoint().port());
    }
    // Everything the flow sends until it closes (`closed` tells whether it
    // did).
    std::string received() {
        std::string out;
        accepted.non_blocking(true);
        for (int i = 0; i < 1000; ++i) {
            char buf[256];
            std::error_code ec;
            const std::size_t n = accepted.read_some(asio::buffer(buf), ec);
            if (ec == asio::error::would_block) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (ec) {
                closed = true;
                break;
            }
            out.append(buf, n);
        }
        return out;
    }
    bool closed = false;
};

// The application has sent `text` and closed its side.
void application_sent(Streams& s, std::string_view text) {
    std::lock_guard g(s.conn->mu);
    s.conn->rx.enqueue_slice(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    s.conn->eof = true;
}

// Rules that do not name applications need no owner: the flow connects
// before its owner is looked up (the quick way or the slow way), and it is
// recorded, and its bytes counted, once the owner is known.
class FlowHandlerLookup : public FlowHandler, public ::testing::WithParamInterface<bool> {};

TEST_P(FlowHandlerLookup, ConnectsBeforeTheOwnerIsLookedUp) {
    Upstream upstream;
    bool connected_first = false;
    sniffer->owner = proto::ProcessInfo{"LateFlowApp", std::nullopt, std::nullopt, 4343};
    sniffer->answers_quickly = GetParam();
    sniffer->on_lookup = [&] { connected_first = upstream.accept(); };
    auto ctx = context({}, {});
    application_sent(streams, "hello");
    std::string received;
    std::thread server([&] {
        for (int i = 0; i < 1000 && !upstream.connected; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        received = upstream.received();
        std::error_code ignored;
        upstream.accepted.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    });
    run_coroutine(handle_tcp_flow(streams.stream("10.255.0.2:40003", "127.0.0.1:9"), sa("10.255.0.2:40003"),
                                  upstream.address(), ctx));
    server.join();

    EXPECT_TRUE(connected_first) << "the lookup ran before the outbound connected";
    EXPECT_EQ(received, "hello");
    auto records = logs.records("corvanta_core::engine");
    ASSERT_FALSE(records.empty());
    EXPECT_NE(records[0].text.find("进程=[LateFlowApp]"), std::string::npos);
    bool counted = false;
    for (const auto& app : tracker->app_snapshots())
        if (app.name == "LateFlowApp") counted = app.upload_bytes == 5;
    EXPECT_TRUE(counted);
}
INSTANTIATE_TEST_SUITE_P(QuickAndSlow, FlowHandlerLookup, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Quick" : "Slow"; });

// A flow to a fake address holds it while it lives: a flood of new names
// meanwhile cannot give it to another name (the application's next
// connection to it would reach that name's server); once the flow has
// ended, the address goes like any other.
TEST_F(FlowHandler, AFlowHoldsItsFakeAddressWhileItLives) {
    Upstream upstream;
    testing::FakeDnsServer dns([](const testing::Bytes& q) {
        return testing::make_reply(q, {testing::a_record(base::Ipv4Addr(127, 0, 0, 1))});
    });
    proxy::DirectResolverOptions resolver;
    resolver.servers = {dns.address()};
    resolver.fallback = nullptr;
    auto ctx = context({}, {});
    ctx.dispatcher = std::make_shared<DispatcherSlot>(std::make_shared<const proxy::OutboundDispatcher>(
        std::vector<proto::OutboundConfig>{}, std::make_shared<proxy::DirectPath>(resolver)));
    sniffer->owner = proto::ProcessInfo{"HoldingApp", std::nullopt, std::nullopt, 4545};
    sniffer->answers_quickly = true;
    const base::Ipv4Addr fake = *pool->allocate("held.example");
    // (By many owners, none over its share of the pool: the flood may take
    // every address that is free.)
    auto flood = [this](const char* prefix) {
        for (int i = 0; i < 65000; ++i)
            (void)pool->allocate(FakeIpPool::Owner(1 + i / 1000), prefix + std::to_string(i) + ".example");
    };

    application_sent(streams, "hello");
    std::optional<std::string> while_alive;
    std::thread server([&] {
        if (!upstream.accept()) return;
        (void)upstream.received();  // the application's side has ended; the flow lives on
        flood("during");
        while_alive = pool->lookup(fake);
        std::error_code ignored;
        upstream.accepted.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    });
    const base::SocketAddr dialled(fake, upstream.address().port);
    run_coroutine(handle_tcp_flow(streams.stream("10.255.0.2:40006", "198.18.0.2:9"), sa("10.255.0.2:40006"), dialled,
                                  ctx));
    server.join();
    EXPECT_EQ(while_alive, std::optional<std::string>("held.example"));

    clock.now += FakeIpPool::kReuseAfter;
    flood("after");
    EXPECT_NE(pool->lookup(fake), std::optional<std::string>("held.example"));
}

// A flow found to be this process's own only after it connected is ended:
// its outbound connection is closed without a byte passed, also when
// neither side says anything. (The flow's task ends once the relay stands;
// the relay runs on.)
TEST_F(FlowHandler, OurOwnConnectionFoundLateClosesItsOutbound) {
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "the application sent something");
        Streams s;
        LogCapture logs;
        Upstream upstream;
        sniffer->owner = proto::ProcessInfo{"corvanta", std::nullopt, std::nullopt, platform::current_process_id()};
        sniffer->on_lookup = [&] { upstream.accept(); };
        auto ctx = context({}, {});
        if (!silent) application_sent(s, "loop");
        run_coroutine(handle_tcp_flow(s.stream("10.255.0.2:40004", "127.0.0.1:9"), sa("10.255.0.2:40004"),
                                      upstream.address(), ctx));
        EXPECT_EQ(upstream.received(), "");
        EXPECT_TRUE(upstream.closed);
        auto records = logs.records("corvanta_core::engine");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, spdlog::level::warn);
        // (The relay lets go of the application's stream right after it
        // closed the outbound.)
        bool dropped = false;
        for (int i = 0; i < 500 && !dropped; ++i) {
            {
                std::lock_guard g(s.conn->mu);
                dropped = s.conn->dropped;
            }
            if (!dropped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(dropped);
    }
}

bool dropped(Streams& s) {
    std::lock_guard g(s.conn->mu);
    return s.conn->dropped;
}

// A flow whose rules need no process but that ends before its slow lookup
// is done (blocked, or its outbound failed to connect) keeps the
// application's connection open until the lookup has found the owner: a
// closed connection's owner may have gone by then. Its record and log name
// the owner.
TEST_F(FlowHandler, AFlowThatEndsEarlyKeepsItsConnectionUntilTheOwnerIsKnown) {
    // A loopback port that nothing listens on.
    std::uint16_t refused_port = 0;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        refused_port = a.local_endpoint().port();
    }
    struct Case {
        const char* what;
        const char* outbound;
        // The lookup waits until the outbound has given up (it says so at
        // debug level); a block needs no waiting.
        bool until_given_up;
    };
    for (const Case c : {Case{"blocked by a port rule", "block", false}, Case{"refused upstream", "direct", true}}) {
        SCOPED_TRACE(c.what);
        Streams s;
        LogCapture logs;
        sniffer->owner = proto::ProcessInfo{"ShortFlowApp", std::nullopt, std::nullopt, 4444};
        std::optional<bool> dropped_during_lookup;
        auto given_up = [&] {
            for (const auto& r : logs.records("corvanta_core::engine"))
                if (r.text.starts_with("转发出站流量结束或异常")) return true;
            return false;
        };
        sniffer->on_lookup = [&] {
            for (int i = 0; i < 1000 && c.until_given_up && !given_up(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            dropped_during_lookup = dropped(s);
        };
        proto::RuleConfig rule;
        rule.name = "short";
        rule.ports = std::vector<std::string>{std::to_string(refused_port)};
        rule.outbound = c.outbound;
        auto ctx = context({rule}, {});
        const base::SocketAddr target(base::Ipv4Addr(127, 0, 0, 1), refused_port);
        run_coroutine(handle_tcp_flow(s.stream("10.255.0.2:40005", "127.0.0.1:9"), sa("10.255.0.2:40005"), target,
                                      ctx));
        EXPECT_EQ(dropped_during_lookup, std::optional<bool>(false));
        EXPECT_TRUE(dropped(s));
        EXPECT_NE(logs.text("corvanta_core::engine").find("进程=[ShortFlowApp]"), std::string::npos)
            << logs.text("corvanta_core::engine");
        bool recorded = false;
        for (const auto& app : tracker->app_snapshots())
            if (app.name == "ShortFlowApp") recorded = app.outbound == c.outbound;
        EXPECT_TRUE(recorded);
    }
}

bool connection_waits(asio::ip::tcp::acceptor& acceptor) {
    acceptor.non_blocking(true);
    std::error_code ec;
    asio::ip::tcp::socket s(acceptor.get_executor());
    acceptor.accept(s, ec);
    return !ec;
}

// A process that serves a local proxy outbound (it listens at its address)
// makes that proxy's own upstream connections: they go out direct whatever
// the rules say (through the proxy they would come back to it), and are
// recorded so. Everyone else's flows keep their rules, the proxy among
// them. (The owner here is known only the slow way: a flow bound for a
// proxy must not connect before it is known.)
TEST_F(FlowHandler, ALocalProxysOwnConnectionsGoDirectWhateverTheRules) {
    enum class Reaches { Target, Proxy, Nothing };
    struct Case {
        const char* what;
        bool by_application;  // else a rule without criteria
        const char* outbound;
        bool owner_serves_the_proxy;
        Reaches reaches;
        const char* shown;  // rule and outbound of the capture record
    };
    const Case cases[] = {
        {"the proxy's flow, every flow to the proxy", false, "local-socks", true, Reaches::Target,
         "命中规则: [本地代理自身上游直连] -> 转发: [direct]"},
        {"the proxy's flow, blocked by application", true, "block", true, Reaches::Target,
         "命中规则: [本地代理自身上游直连] -> 转发: [direct]"},
        {"another's flow, every flow to the proxy", false, "local-socks", false, Reaches::Proxy,
         "命中规则: [the rule] -> 转发: [local-socks]"},
        {"another's flow, blocked by application", true, "block", false, Reaches::Nothing,
         "命中规则: [the rule] -> 转发: [block]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Streams s;
        LogCapture logs;
        Upstream proxy, target;
        constexpr std::uint32_t kApp = 4600;
        sniffer->owner = proto::ProcessInfo{"ProxyOrNotApp", std::nullopt, std::nullopt, kApp};
        sniffer->listeners = {{c.owner_serves_the_proxy ? kApp : kApp + 1,
                               base::SocketAddr(base::Ipv4Addr(127, 0, 0, 1), proxy.address().port), 0}};
        proto::RuleConfig rule;
        rule.name = "the rule";
        if (c.by_application) rule.applications = std::vector<std::string>{"proxyornotapp"};
        rule.outbound = c.outbound;
        auto ctx = context({rule}, {testing::socks("local-socks", "localhost", proxy.address().port)});
        application_sent(s, "hello");

        std::string got;
        std::thread server([&] {
            if (c.reaches == Reaches::Target && target.accept()) {
                got = target.received();
                std::error_code ignored;
                target.accepted.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            }
            if (c.reaches == Reaches::Proxy && proxy.accept()) {
                // The SOCKS5 greeting, then the proxy hangs up.
                char greeting[3];
                proxy.accepted.non_blocking(false);
                std::error_code ec;
                const std::size_t n = asio::read(proxy.accepted, asio::buffer(greeting), ec);
                got.assign(greeting, n);
                proxy.accepted.close(ec);
            }
        });
        run_coroutine(handle_tcp_flow(s.stream("10.255.0.2:40020", "127.0.0.1:9"), sa("10.255.0.2:40020"),
                                      target.address(), ctx));
        server.join();

        if (c.reaches == Reaches::Target) EXPECT_EQ(got, "hello");
        if (c.reaches == Reaches::Proxy) EXPECT_EQ(got, std::string("\x05\x01\x00", 3));
        if (c.reaches != Reaches::Proxy) EXPECT_FALSE(connection_waits(proxy.acceptor)) << "the proxy was asked";
        if (c.reaches != Reaches::Target) EXPECT_FALSE(connection_waits(target.acceptor)) << "the target was reached";
        const std::string record = logs.text("corvanta_core::engine");
        EXPECT_NE(record.find("进程=[ProxyOrNotApp]"), std::string::npos) << record;
        EXPECT_NE(record.find(c.shown), std::string::npos) << record;
    }
}

// "local-socks" stands for the first proxy outbound, and so does a tag that
// is gone: the capture line, and the record the connections view reads,
// name the outbound that carried the flow, beside the rule's own tag. The
// same whether the flow connects before its owner is known or after.
TEST_F(FlowHandler, TheRecordAndTheLogNameTheOutboundThatCarriedTheFlow) {
    struct Case {
        const char* what;
        bool by_application;  // else the flow connects before its owner is known
        const char* outbound;
    };
    const Case cases[] = {
        {"an alias, before the owner", false, "local-socks"},
        {"an alias, after the owner", true, "local-socks"},
        {"a tag that is gone", true, "deleted-node"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Streams s;
        LogCapture logs;
        Upstream backup;
        sniffer->owner = proto::ProcessInfo{"AliasApp", std::nullopt, std::nullopt, 4700};
        proto::RuleConfig rule;
        rule.name = "the rule";
        if (c.by_application) rule.applications = std::vector<std::string>{"aliasapp"};
        rule.outbound = c.outbound;
        auto ctx = context({rule}, {{"direct", proto::OutboundProtocol::direct()},
                                    testing::socks("backup", backup.address().port)});
        std::string greeting;
        std::thread server([&] {
            if (!backup.accept()) return;
            // The SOCKS5 greeting, then the proxy hangs up.
            char got[3];
            backup.accepted.non_blocking(false);
            std::error_code ec;
            greeting.assign(got, asio::read(backup.accepted, asio::buffer(got), ec));
            backup.accepted.close(ec);
        });
        run_coroutine(handle_tcp_flow(s.stream("10.255.0.2:40030", "203.0.113.7:443"), sa("10.255.0.2:40030"),
                                      sa("203.0.113.7:443"), ctx));
        server.join();

        EXPECT_EQ(greeting, std::string("\x05\x01\x00", 3)) << "the flow went through the backup";
        EXPECT_NE(logs.text("corvanta_core::engine").find("命中规则: [the rule] -> 转发: [backup]"), std::string::npos)
            << logs.text("corvanta_core::engine");
        const auto seen = tracker->observe(sa("10.255.0.2:40030"), sa("203.0.113.7:443"), "AliasApp", "", "now", "direct");
        EXPECT_EQ(seen.outbound, c.outbound);
        EXPECT_EQ(seen.carried_by, "backup");
    }
}

// Captured connections past the budget are reset at once, and a spell of
// them is logged once, however many come.
TEST(FlowAdmission, ConnectionsPastTheBudgetAreResetAndTheSpellLoggedOnce) {
    LogCapture logs;
    auto budget = base::DescriptorBudget::create(2);
    std::vector<Streams> conns(5);
    std::vector<FlowDescriptors> admitted;
    for (auto& c : conns) {
        auto stream = c.stream("10.255.0.2:40010", "203.0.113.7:443");
        admitted.push_back(admit_captured_flow(*budget, stream));
    }
    for (std::size_t i = 0; i < conns.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(admitted[i].has_value(), i < 2);
        std::lock_guard g(conns[i].conn->mu);
        EXPECT_EQ(conns[i].conn->aborted, i >= 2) << "refused with a reset, or let through";
    }
    auto warnings = [&] {
        int n = 0;
        for (const auto& r : logs.records("corvanta_core::engine")) n += r.level == spdlog::level::warn;
        return n;
    };
    EXPECT_EQ(warnings(), 1);
    EXPECT_TRUE(logs.contains("corvanta_core::engine", spdlog::level::warn,
                              "文件描述符即将耗尽: 捕获连接已达上限 2 个，新的捕获连接将被重置，"
                              "其余描述符留给控制台与路由管理"));

    admitted.clear();  // those flows ended
    Streams later;
    auto stream = later.stream("10.255.0.2:40011", "203.0.113.7:443");
    EXPECT_TRUE(admit_captured_flow(*budget, stream));
    EXPECT_TRUE(logs.contains("corvanta_core::engine", spdlog::level::info, "文件描述符已恢复充足，重新接受新的捕获连接"));
    EXPECT_EQ(warnings(), 1);
}

// A flow's share of the budget stands for its upstream socket: held while
// the relay runs, given back once it has ended.
TEST_F(FlowHandler, AFlowHoldsItsDescriptorShareUntilItsRelayEnds) {
    Upstream upstream;
    auto budget = base::DescriptorBudget::create(1);
    auto ctx = context({}, {});
    application_sent(streams, "hello");
    std::optional<std::size_t> held_while_relaying;
    std::thread server([&] {
        upstream.accept();
        std::string got;
        for (int i = 0; i < 1000 && got.empty(); ++i) {
            char buf[16];
            std::error_code ec;
            upstream.accepted.non_blocking(true);
            const std::size_t n = upstream.accepted.read_some(asio::buffer(buf), ec);
            if (!ec) got.assign(buf, n);
            if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        held_while_relaying = budget->in_use();
        std::error_code ignored;
        upstream.accepted.close(ignored);
    });
    run_coroutine(handle_tcp_flow(streams.stream("10.255.0.2:40012", "127.0.0.1:9"), sa("10.255.0.2:40012"),
                                  upstream.address(), ctx, std::move(budget->take(1).share)));
    server.join();
    EXPECT_EQ(held_while_relaying, std::optional<std::size_t>(1));
    EXPECT_EQ(budget->in_use(), 0u);
}

// `count` shares of `budget` charged to `owner`: connections it holds.
std::vector<base::DescriptorBudget::Share> held_for(base::DescriptorBudget& budget, const proto::ProcessInfo& owner,
                                                    int count) {
    std::vector<base::DescriptorBudget::Share> held;
    for (int i = 0; i < count; ++i) {
        auto grant = budget.take(1);
        EXPECT_EQ(grant.share->claim(budget_owner(owner)).verdict, base::DescriptorBudget::Verdict::granted);
        held.push_back(std::move(*grant.share));
    }
    return held;
}

// An owner that holds more than its fair share has its new connection
// reset and its take given back: before anything connects when the rules
// wait for the owner, or as soon as the owner is found when the flow
// connected first (the upstream connection then closes without a byte).
TEST_F(FlowHandler, AnOwnerOverItsFairShareHasItsNewConnectionReset) {
    for (const bool rules_need_owner : {true, false}) {
        SCOPED_TRACE(rules_need_owner ? "rules by application" : "rules without");
        Streams s;
        LogCapture logs;
        Upstream upstream;
        const proto::ProcessInfo hog{"hog", std::nullopt, std::nullopt, 4646, 65534};
        sniffer->owner = hog;
        sniffer->answers_quickly = true;
        // Headroom 1, floor 1: one owner alone holds 7.
        auto budget = base::DescriptorBudget::create(8);
        const auto held = held_for(*budget, hog, 7);
        proto::RuleConfig rule;
        rule.name = "by application";
        rule.applications = std::vector<std::string>{"hog"};
        rule.outbound = "direct";
        std::vector<proto::RuleConfig> rules;
        if (rules_need_owner) {
            rules.push_back(rule);
        } else {
            sniffer->on_lookup = [&] { upstream.accept(); };
        }
        auto ctx = context(rules, {});
        application_sent(s, "hello");
        run_coroutine(handle_tcp_flow(s.stream("10.255.0.2:40020", "127.0.0.1:9"), sa("10.255.0.2:40020"),
                                      upstream.address(), ctx, std::move(budget->take(1).share)));
        sniffer->on_lookup = nullptr;
        {
            std::lock_guard g(s.conn->mu);
            EXPECT_TRUE(s.conn->aborted) << "refused with a reset";
        }
        EXPECT_EQ(budget->in_use(), 7u);
        EXPECT_EQ(budget->held_by(budget_owner(hog)), 7u);
        EXPECT_TRUE(logs.contains("corvanta_core::engine", spdlog::level::warn,
                                  "捕获连接超出公平份额: [用户 65534] 已占用 7 个描述符 (份额 7 个)，其新连接已重置"));
        if (!rules_need_owner) {
            EXPECT_EQ(upstream.received(), "");
            EXPECT_TRUE(upstream.closed);
        }
        for (const auto& app : tracker->app_snapshots()) EXPECT_NE(app.name, "hog") << "a refused flow is not recorded";
    }
}

// What a relay carries for others is charged to the relays' share, not to
// the relay's account (here the service's own, which holds all it may): a
// local proxy's own upstream connection and corvanta-agent's, whether the
// flow waits for its owner or connects first.
TEST_F(FlowHandler, ARelaysFlowsAreChargedToTheRelaysNotToItsAccount) {
    Upstream proxy;  // listens at the local proxy's address; never asked
    const base::SocketAddr proxy_at(base::Ipv4Addr(127, 0, 0, 1), proxy.address().port);
    for (const bool rules_need_owner : {true, false}) {
        for (const bool agent : {false, true}) {
            SCOPED_TRACE(std::string(rules_need_owner ? "rules by application" : "rules without") +
                         (agent ? ", the agent" : ", a local proxy"));
            Streams s;
            Upstream target;
            proto::ProcessInfo relay{"relay", std::nullopt, std::nullopt, 4700, 0};
            if (agent) relay.path = platform::path_from_utf8("/usr/local/bin/corvanta-agent");
            sniffer->owner = relay;
            sniffer->answers_quickly = true;
            sniffer->listeners.clear();
            if (!agent) sniffer->listeners = {{4700, proxy_at, 0}};
            auto budget = base::DescriptorBudget::create(8);
            const auto root_holds = held_for(*budget, relay, 7);
            proto::RuleConfig rule;
            rule.name = "direct";
            if (rules_need_owner) rule.applications = std::vector<std::string>{"relay"};
            rule.outbound = "direct";
            auto ctx = context({rule}, {testing::socks("local-socks", "localhost", proxy_at.port)});
            application_sent(s, "hello");
            std::string got;
            std::thread server([&] {
                if (!target.accept()) return;
                got = target.received();
                std::error_code ignored;
                target.accepted.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            });
            run_coroutine(handle_tcp_flow(s.stream("10.255.0.2:40030", "127.0.0.1:9"), sa("10.255.0.2:40030"),
                                          target.address(), ctx, std::move(budget->take(1).share)));
            server.join();
            EXPECT_EQ(got, "hello");
            {
                std::lock_guard g(s.conn->mu);
                EXPECT_FALSE(s.conn->aborted);
            }
            EXPECT_EQ(budget->held_by(budget_owner(relay)), 7u) << "nothing more on the relay's account";
            EXPECT_EQ(budget->in_use(), 7u) << "the relayed flow's share went back as it ended";
        }
    }
    EXPECT_EQ(budget_owner_text(relay_budget_owner()), "本机中转");
}

TEST(FlowAdmission, OwnersAreTheirAccountsElseTheirProcessesElseOneUnknown) {
    proto::ProcessInfo alice{"a", std::nullopt, std::nullopt, 100, 1000};
    proto::ProcessInfo alice_too{"b", std::nullopt, std::nullopt, 200, 1000};
    proto::ProcessInfo no_user{"c", std::nullopt, std::nullopt, 1000};
    EXPECT_EQ(budget_owner(alice), budget_owner(alice_too)) << "one account, whatever the process";
    EXPECT_NE(budget_owner(alice), budget_owner(no_user)) << "user 1000 is not process 1000's";
    EXPECT_NE(budget_owner(no_user), budget_owner(std::nullopt));
    EXPECT_EQ(budget_owner(std::nullopt), budget_owner(std::nullopt));
    EXPECT_EQ(budget_owner_text(budget_owner(alice)), "用户 1000");
    EXPECT_EQ(budget_owner_text(budget_owner(no_user)), "进程 1000");
    EXPECT_EQ(budget_owner_text(budget_owner(std::nullopt)), "未知");
}

// Each direction into its own counters; into the application's proxied
// bytes too when the flow's outbound is proxied.
TEST(CountingStream, CountsWhatPassesInEachDirectionOnly) {
    for (const bool proxied : {false, true}) {
        Streams s;
        auto up = std::make_shared<std::atomic<std::uint64_t>>(0);
        auto down = std::make_shared<std::atomic<std::uint64_t>>(0);
        auto app = std::make_shared<AppTraffic>("counted", false, "direct");
        CountingStream counted(s.stream("10.255.0.2:1", "203.0.113.7:2"), FlowRegistration{up, down, app, proxied});
        {
            std::lock_guard g(s.conn->mu);
            const std::uint8_t abc[] = {'a', 'b', 'c'};
            s.conn->rx.enqueue_slice(abc);
        }
        std::array<std::byte, 16> buf;
        auto n = run_coroutine(counted.read(buf));
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, 3u);
        const std::string hello = "hello";
        auto w = run_coroutine(counted.write(std::as_bytes(std::span(hello))));
        ASSERT_TRUE(w);
        EXPECT_TRUE(run_coroutine(counted.flush()));
        // Nothing moved: nothing counted.
        EXPECT_EQ(*run_coroutine(counted.write(proxy::WriteBuffer())), 0u);
        {
            std::lock_guard g(s.conn->mu);
            s.conn->eof = true;
        }
        EXPECT_EQ(*run_coroutine(counted.read(buf)), 0u);
        EXPECT_EQ(up->load(), 3u);
        EXPECT_EQ(app->upload_bytes.load(), 3u);
        EXPECT_EQ(down->load(), 5u);
        EXPECT_EQ(app->download_bytes.load(), 5u);
        EXPECT_EQ(app->proxied_bytes.load(), proxied ? 8u : 0u);
        EXPECT_TRUE(run_coroutine(counted.shutdown()));
        std::lock_guard g(s.conn->mu);
        EXPECT_TRUE(s.conn->write_shutdown);
    }
}

}  // namespace
}  // namespace corvanta::engine
