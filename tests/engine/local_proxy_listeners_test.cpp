// The proxies on this computer: their listeners' accounts noted when first
// found, flows sent to a proxy only while the noted account listens there,
// and a proxy's own upstream told by its socket's holder at the exact
// address.
#include "engine/local_proxy_listeners.hpp"

#include <gtest/gtest.h>

#include "base/blocking_pool.hpp"
#include "fakes/fake_process_sniffer.hpp"
#include "support/log_capture.hpp"
#include "support/run_coroutine.hpp"

namespace corvanta::engine {
namespace {

using testing::LogCapture;
using testing::run_coroutine;

base::SocketAddr sa(const char* text) { return *base::SocketAddr::parse(text); }

const proxy::LocalProxy kSocks{"local-socks", sa("127.0.0.1:1080")};
const proxy::LocalProxy kHttp{"local-http", sa("127.0.0.1:3128")};

class ProxyListeners : public ::testing::Test {
protected:
    void listen(std::vector<testing::FakeProcessSniffer::Listening> now) {
        std::lock_guard lock(sniffer->asked_mu);
        sniffer->listeners = std::move(now);
    }
    // The outbounds now: the local proxies, and others by their tags.
    void note(const std::vector<proxy::LocalProxy>& proxies, std::vector<std::string> tags = {}) {
        for (const auto& p : proxies) tags.push_back(p.tag);
        listeners.note(proxies, tags);
    }
    bool admitted(const proxy::LocalProxy& p) {
        return static_cast<bool>(run_coroutine(listeners.admit(p.tag, p.address)));
    }
    std::shared_ptr<testing::FakeProcessSniffer> sniffer = std::make_shared<testing::FakeProcessSniffer>();
    LocalProxyListeners listeners{sniffer, std::make_shared<base::BlockingPool>(1)};
    LogCapture logs;
};

// Whoever listens at the proxy's address when it is first found is its
// account; flows go there only while that account listens there again.
TEST_F(ProxyListeners, FlowsGoOnlyToTheAccountNotedWhenFirstFound) {
    listen({{10, kSocks.address, 1000}});
    note({kSocks, kHttp});
    EXPECT_EQ(listeners.noted(kSocks.tag, kSocks.address), std::optional<std::uint32_t>(1000));
    EXPECT_EQ(listeners.noted(kHttp.tag, kHttp.address), std::nullopt) << "nobody listened there yet";
    EXPECT_TRUE(logs.contains("corvanta_core::engine", spdlog::level::info,
                              "本机代理出站 [local-socks] 的监听地址 127.0.0.1:1080 由用户 1000 持有: "
                              "此后仅在该用户于此监听时向其发送流量"));
    EXPECT_TRUE(admitted(kSocks));

    // The proxy went; another account listens there (or nobody does).
    listen({{20, kSocks.address, 65534}});
    EXPECT_FALSE(admitted(kSocks));
    EXPECT_TRUE(logs.contains("corvanta_core::engine", spdlog::level::warn,
                              "本机代理出站 [local-socks] 的监听地址 127.0.0.1:1080 现由用户 65534 持有，"
                              "而非最初的用户 1000: 已拒绝向其发送流量"));
    listen({});
    EXPECT_FALSE(admitted(kSocks));
    EXPECT_TRUE(logs.contains("corvanta_core::engine", spdlog::level::warn,
                              "本机代理出站 [local-socks] 的监听地址 127.0.0.1:1080 已无人监听，已拒绝向其发送流量"));
    // Back under its account, in another process.
    listen({{30, kSocks.address, 1000}, {40, kHttp.address, 1001}});
    EXPECT_TRUE(admitted(kSocks));
    // A proxy first found at its first use.
    EXPECT_TRUE(admitted(kHttp));
    EXPECT_EQ(listeners.noted(kHttp.tag, kHttp.address), std::optional<std::uint32_t>(1001));

    // An outbound removed and added again is found afresh.
    note({kHttp});
    EXPECT_EQ(listeners.noted(kSocks.tag, kSocks.address), std::nullopt);
    listen({{20, kSocks.address, 65534}});
    note({kSocks, kHttp});
    EXPECT_TRUE(admitted(kSocks));
    // Where the system names no account (Windows), the address alone tells.
    listen({{20, kSocks.address, std::nullopt}});
    EXPECT_TRUE(admitted(kSocks));

    // An outbound whose server name resolves to this computer is no listed
    // local proxy: found at its first use, and kept while it is configured.
    const proxy::LocalProxy named{"named", sa("127.0.0.1:8080")};
    listen({{50, named.address, 1003}});
    EXPECT_TRUE(admitted(named));
    note({kSocks, kHttp}, {"named"});
    listen({{60, named.address, 65534}});
    EXPECT_FALSE(admitted(named)) << "another account took its port after a change of the outbounds";
    note({kSocks, kHttp});
    EXPECT_EQ(listeners.noted("named", named.address), std::nullopt) << "no longer configured";
}

// A flow is a proxy's own upstream when its holder listens at the proxy's
// exact address, as the noted account: not at another address of the port,
// not as another account, not at another proxy's address that is not
// configured.
TEST_F(ProxyListeners, AProxysUpstreamIsToldByItsHolderAtTheExactAddress) {
    const sniffer::SocketEnds flow{sa("10.255.0.2:40000"), sa("203.0.113.7:443")};
    sniffer->holder = proto::ProcessInfo{"holder", std::nullopt, std::nullopt, 10};
    listen({{99, kSocks.address, 1000}});
    note({kSocks, kHttp});
    struct Case {
        const char* what;
        std::vector<testing::FakeProcessSniffer::Listening> listening;
        bool upstream;
    };
    const Case cases[] = {
        {"the proxy's own", {{10, kSocks.address, 1000}}, true},
        {"the other proxy's own", {{10, kHttp.address, 1002}}, true},
        {"at another loopback address", {{10, sa("127.0.0.2:1080"), 1000}}, false},
        {"at IPv6 loopback", {{10, sa("[::1]:1080"), 1000}}, false},
        {"at another account's listener", {{10, kSocks.address, 65534}}, false},
        {"at nothing", {}, false},
    };
    for (const auto& c : cases) {
        listen(c.listening);
        EXPECT_EQ(listeners.carries_upstream(flow, {kSocks, kHttp}), c.upstream) << c.what;
    }
    listen({{10, kSocks.address, 1000}});
    EXPECT_FALSE(listeners.carries_upstream(flow, {kHttp})) << "a proxy no longer configured";
}

}  // namespace
}  // namespace corvanta::engine
