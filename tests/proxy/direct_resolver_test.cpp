/*
 * Runs DirectResolver against scripted DNS servers and a fake system resolver, and tells from
 * their records which source was asked. Each test builds its resolver through options(), drives
 * resolve() to its end with run_coroutine, then compares the address or error with the expected
 * one. Literal addresses and localhost are answered locally; other names go to the servers in list
 * order and last to the system resolver, and an answer is cached for later calls. Addresses under
 * 198.18 and 198.19 count as fake whichever source gives them.
 */
#include "proxy/direct_resolver.hpp"

#include <set>

#include <gtest/gtest.h>

#include "support/dns_replies.hpp"
#include "support/dns_server.hpp"
#include "support/loopback.hpp"
#include "support/run_coroutine.hpp"

namespace corvanta::proxy {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The default TTL of 60 seconds outlasts a test, so a repeated name is answered from the cache
// unless a test passes 0.
std::optional<Bytes> answer_with(const Bytes& q, base::Ipv4Addr a, std::uint32_t ttl = 60) {
    return make_reply(q, {a_record(a, ttl)});
}

// The name a query asks for, labels joined by dots.
std::string query_name(const Bytes& q) {
    std::string name;
    for (std::size_t at = 12; at < q.size() && q[at] != 0; at += q[at] + 1) {
        if (!name.empty()) name += '.';
        name.append(q.begin() + at + 1, q.begin() + at + 1 + q[at]);
    }
    return name;
}

// The system-resolver stand-in: records what it was asked and answers from a
// list, or fails with `failure` when that is set.
struct FakeSystem {
    std::vector<base::SocketAddr> answer;
    std::optional<std::string> failure;
    // Holds "host:port" as the resolver passed it on, so a test can see the name after trimming
    // and lower-casing.
    std::vector<std::string> asked;
    SystemResolve fn() {
        // The closure keeps a pointer to this object, so the FakeSystem must outlive each resolver
        // built from it. The closure itself must also live until the coroutine ends, since
        // captures are not copied into the coroutine frame; host and port are by-value parameters
        // and are.
        return [this](std::string host,
                      std::uint16_t port) -> asio::awaitable<base::Result<std::vector<base::SocketAddr>>> {
            // Recorded before the failure check, so failing calls are counted too.
            asked.push_back(host + ":" + std::to_string(port));
            if (failure) co_return base::Error(*failure);
            co_return answer;
        };
    }
};

DirectResolverOptions options(std::vector<base::SocketAddr> servers, FakeSystem& system) {
    DirectResolverOptions o;
    o.servers = std::move(servers);
    // Only a silent server waits it out; an answering one is never near it,
    // even under the sanitizers on a busy machine.
    o.attempt_timeout = 2s;
    o.fallback = system.fn();
    return o;
}

TEST(DirectResolver, LiteralsAndLocalhostNeedNoQuery) {
    FakeDnsServer dns([](const Bytes&) { return std::nullopt; });
    FakeSystem system;
    DirectResolver r(options({dns.address()}, system));
    // Outer whitespace and trailing dots are dropped and case is ignored: " LocalHost.. " counts
    // as localhost, which yields the IPv4 loopback address. An IPv6 result is printed in brackets
    // to keep its port apart.
    struct Case {
        const char* host;
        const char* expected;
    } cases[] = {
        {"10.0.0.1", "10.0.0.1:8080"},  {"::1", "[::1]:8080"},      {"localhost", "127.0.0.1:8080"},
        {" LocalHost.. ", "127.0.0.1:8080"}, {"\t10.0.0.1.\n", "10.0.0.1:8080"},
    };
    for (const auto& c : cases) {
        auto got = run_coroutine(r.resolve(c.host, 8080), {.threads = 2});
        ASSERT_TRUE(got) << c.host;
        EXPECT_EQ(got->to_string(), c.expected) << c.host;
    }
    EXPECT_EQ(dns.queries(), 0);
    EXPECT_TRUE(system.asked.empty());
}

TEST(DirectResolver, AsksServersInTurnPassingOverFailuresAndFakeAnswers) {
    // No reply at all, so passing over this server costs the full attempt_timeout of 2 seconds.
    FakeDnsServer silent([](const Bytes&) { return std::nullopt; });
    FakeDnsServer fake([](const Bytes& q) { return answer_with(q, base::Ipv4Addr(198, 18, 0, 5)); });
    // Response code 5 is REFUSED; it moves the resolver on to the next server instead of ending
    // the lookup.
    FakeDnsServer refusing([](const Bytes& q) { return make_reply(q, {}, 5); });
    FakeDnsServer good([](const Bytes& q) { return answer_with(q, base::Ipv4Addr(192, 0, 2, 10)); });
    FakeDnsServer unused([](const Bytes& q) { return answer_with(q, base::Ipv4Addr(192, 0, 2, 99)); });
    FakeSystem system;
    DirectResolver r(
        options({silent.address(), fake.address(), refusing.address(), good.address(), unused.address()}, system));

    auto got = run_coroutine(r.resolve("WWW.Example.Test.", 443), {.threads = 2});
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(got->to_string(), "192.0.2.10:443");
    // One query each: a failed server is not asked again, and the first real address ends the walk
    // before `unused` is reached.
    for (auto* s : {&silent, &fake, &refusing, &good}) EXPECT_EQ(s->queries(), 1);
    EXPECT_EQ(unused.queries(), 0);
    // The name goes out in lower case and without its trailing dot.
    EXPECT_EQ(query_name(good.received().at(0)), "www.example.test");
    EXPECT_TRUE(system.asked.empty());
}

// The one error says what every source answered, so that a name that does
// not exist can be told from a network that lets no query out.
TEST(DirectResolver, TheErrorSaysWhatEachSourceAnswered) {
    FakeDnsServer silent([](const Bytes&) { return std::nullopt; });
    FakeDnsServer nx([](const Bytes& q) { return make_reply(q, {}, 3); });
    FakeDnsServer servfail([](const Bytes& q) { return make_reply(q, {}, 2); });
    FakeDnsServer refused([](const Bytes& q) { return make_reply(q, {}, 5); });
    // Codes 3, 2 and 5 are reported by name; 9 stands for those reported by number only.
    FakeDnsServer odd([](const Bytes& q) { return make_reply(q, {}, 9); });
    // A well-formed reply whose only record is a CNAME gives no address, so it counts as a failure
    // of its own kind.
    FakeDnsServer empty([](const Bytes& q) { return make_reply(q, {cname_record()}); });
    FakeDnsServer fake([](const Bytes& q) { return answer_with(q, base::Ipv4Addr(198, 18, 0, 5)); });
    // said[i] is the text expected for servers[i], so both arrays must keep the same order.
    const FakeDnsServer* servers[] = {&silent, &nx, &servfail, &refused, &odd, &empty, &fake};
    const char* said[] = {"超时无应答",   "应答 NXDOMAIN (域名不存在)", "应答 SERVFAIL",
                          "应答 REFUSED", "应答 RCODE 9",               "应答中没有可用的 A 记录",
                          "只给出 Fake-IP 地址 198.18.0.5"};
    std::vector<base::SocketAddr> addresses;
    std::string want;
    for (std::size_t i = 0; i < std::size(servers); ++i) {
        addresses.push_back(servers[i]->address());
        // Every server's part ends in "; " because the system resolver's part always follows it.
        want += servers[i]->address().to_string() + ": " + said[i] + "; ";
    }

    struct Case {
        const char* what;
        std::optional<std::string> failure;
        std::vector<base::SocketAddr> answer;
        const char* system_said;
    } cases[] = {
        {"system resolver fails", "Host not found (authoritative)", {}, "系统解析器: Host not found (authoritative)"},
        {"system resolver finds nothing", std::nullopt, {}, "系统解析器: 没有地址"},
        {"system resolver finds only fake addresses",
         std::nullopt,
         {base::SocketAddr(base::Ipv4Addr(198, 18, 3, 3), 80)},
         "系统解析器: 只给出 Fake-IP 地址"},
    };
    // A new resolver per case, with the same servers; each case waits out the silent one again.
    for (const auto& c : cases) {
        FakeSystem system;
        system.failure = c.failure;
        system.answer = c.answer;
        DirectResolver r(options(addresses, system));
        auto got = run_coroutine(r.resolve("Gone.Test", 80), {.threads = 2});
        ASSERT_FALSE(got) << c.what;
        // Two levels: a summary with the lower-cased name, then one line listing all sources in
        // the order they were asked.
        EXPECT_EQ(got.error().chain(), (std::vector<std::string>{"无法通过物理网卡解析域名 gone.test 的真实 IP 地址",
                                                                 want + c.system_said}))
            << c.what;
    }

    // A name that makes no query, and no system resolver to ask.
    FakeSystem unused;
    auto no_fallback = options({nx.address()}, unused);
    no_fallback.fallback = nullptr;
    const DirectResolver without_fallback(no_fallback);
    // The empty label between the two dots cannot be encoded, so nx is never the reason; with no
    // fallback set, this is the only cause left to report.
    auto got = run_coroutine(without_fallback.resolve("a..b", 80), {.threads = 2});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().root_cause(), "域名无法写成 DNS 查询");
}

TEST(DirectResolver, CachesForTheAnswersLifetime) {
    FakeDnsServer dns([](const Bytes& q) {
        // "brief.test" answers with TTL 0: never cached.
        return answer_with(q, base::Ipv4Addr(192, 0, 2, 1), query_name(q) == "brief.test" ? 0 : 60);
    });
    FakeSystem system;
    DirectResolver r(options({dns.address()}, system));
    ASSERT_TRUE(run_coroutine(r.resolve("kept.test", 1), {.threads = 2}));
    // The cache key is the cleaned-up name without the port: the entry made with port 1 serves
    // this spelling too, and the result carries port 2.
    auto again = run_coroutine(r.resolve("KEPT.test.", 2), {.threads = 2});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->to_string(), "192.0.2.1:2");
    EXPECT_EQ(dns.queries(), 1);
    ASSERT_TRUE(run_coroutine(r.resolve("brief.test", 1), {.threads = 2}));
    ASSERT_TRUE(run_coroutine(r.resolve("brief.test", 1), {.threads = 2}));
    // One query for kept.test plus two for brief.test.
    EXPECT_EQ(dns.queries(), 3);
}

TEST(DirectResolver, QueryIdsAreNotFixed) {
    FakeDnsServer dns([](const Bytes& q) { return make_reply(q, {}, 3); });
    FakeSystem system;
    DirectResolver r(options({dns.address()}, system));
    // Relies on failed lookups not being cached: a cached failure would leave a single query and
    // so a single id.
    for (int i = 0; i < 4; ++i) (void)run_coroutine(r.resolve("nx.test", 1), {.threads = 2});
    std::set<int> ids;
    // The id is the first two bytes, high byte first: 0x12, 0x34 gives 0x1234.
    for (const auto& q : dns.received()) ids.insert(q[0] << 8 | q[1]);
    // Asks only for two different values among four, so a chance repeat does not fail the test;
    // four equal random 16-bit ids would come up once in 2^48 runs.
    EXPECT_GT(ids.size(), 1u);
}

TEST(DirectResolver, FallsBackToTheSystemResolverSkippingFakeAddresses) {
    FakeDnsServer nx([](const Bytes& q) { return make_reply(q, {}, 3); });
    FakeSystem system;
    // The first address is fake and must be skipped, not returned and not taken as a failure of
    // the whole list.
    system.answer = {base::SocketAddr(base::Ipv4Addr(198, 19, 1, 1), 80), base::SocketAddr(base::Ipv4Addr(192, 0, 2, 20), 80)};
    DirectResolver r(options({nx.address()}, system));
    auto got = run_coroutine(r.resolve("Only.System.", 80), {.threads = 2});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->to_string(), "192.0.2.20:80");
    EXPECT_EQ(system.asked, (std::vector<std::string>{"only.system:80"}));
    // Kept in the cache like a server's answer.
    ASSERT_TRUE(run_coroutine(r.resolve("only.system", 80), {.threads = 2}));
    EXPECT_EQ(system.asked.size(), 1u);
}

TEST(DirectResolver, NamesWithoutAQueryGoStraightToTheSystemResolver) {
    FakeDnsServer dns([](const Bytes& q) { return answer_with(q, base::Ipv4Addr(192, 0, 2, 1)); });
    FakeSystem system;
    DirectResolver r(options({dns.address()}, system));
    // None of these can be encoded: the first has an empty label, the second is empty once
    // trimmed, and the third has a label of 64 bytes where DNS allows 63.
    for (std::string name : {std::string("a..b"), std::string(" . "), std::string(64, 'x') + ".test"})
        (void)run_coroutine(r.resolve(name, 1), {.threads = 2});
    EXPECT_EQ(dns.queries(), 0);
    EXPECT_EQ(system.asked.size(), 3u);
}

TEST(DirectResolver, AFakeAddressGivenAsANameIsResolvedLikeAName) {
    FakeDnsServer fake([](const Bytes& q) { return answer_with(q, base::Ipv4Addr(198, 18, 0, 9)); });
    FakeSystem system;
    system.answer = {base::SocketAddr(base::Ipv4Addr(198, 18, 0, 9), 53)};
    DirectResolver r(options({fake.address()}, system));
    // The text is a valid address, yet being in the fake range it is not returned as a literal.
    // Both sources are asked, both give the same fake address, and the lookup fails.
    auto got = run_coroutine(r.resolve("198.18.0.9", 53), {.threads = 2});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "无法通过物理网卡解析域名 198.18.0.9 的真实 IP 地址");
    EXPECT_EQ(fake.queries(), 1);
    EXPECT_EQ(system.asked.size(), 1u);
}

}  // namespace
}  // namespace corvanta::proxy
