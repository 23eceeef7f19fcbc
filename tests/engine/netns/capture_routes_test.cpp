// The Linux adapter and route manager for real, in a namespace of the test's
// own: open the TUN device, apply the engine's full start-up route set, check
// the routing table, then remove everything and find the table as before.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/adapter_dns.hpp"
#include "engine/capture_setup.hpp"
#include "engine/outbound_bypass.hpp"
#include "engine/route_manager.hpp"
#include "engine/runtime.hpp"
#include "platform/default_route.hpp"
#include "platform/network_namespace.hpp"
#include "platform/process_runner.hpp"
#include "platform/route_lookup.hpp"
#include "platform/tun_adapter.hpp"
#include "support/log_capture.hpp"
#include "support/network_namespace.hpp"

namespace corvanta::engine {
namespace {

using testing::ScopedNetworkNamespace;

// Checks against a real kernel that capture routes go in and come out exactly, and that a TUN
// session carries packets unchanged. Each test makes a network namespace and does its work in a
// lambda run inside it. The route tests build a veth "card", snapshot the main table, let the
// engine's code change it, and compare the table with the snapshot. The packet tests exchange UDP
// datagrams between ordinary sockets and the session. Commands go through one helper that records
// a failure but lets the test go on with empty output.
std::string run_ok(const std::vector<std::string>& argv) {
    // The first element is the program and the rest its arguments, so argv must not be empty.
    base::Command c{argv.front(), {argv.begin() + 1, argv.end()}};
    auto out = platform::system_command_runner().run(c);
    EXPECT_TRUE(out && out->success()) << c.program << " " << (argv.size() > 1 ? argv[1] : "")
                                       << (out ? out->stderr_text : out.error().debug());
    return out ? out->stdout_text : std::string();
}

// Splits command output into lines fit for exact comparison: trailing spaces are cut, since `ip
// route` may end a line with one, and blank lines are dropped.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        while (!l.empty() && l.back() == ' ') l.pop_back();
        if (!l.empty()) out.push_back(l);
    }
    return out;
}

// Only the main IPv4 table is read, so the entries the kernel keeps in its local table for each
// address never show up in a comparison.
std::vector<std::string> route_table() { return lines(run_ok({"ip", "-4", "route", "show", "table", "main"})); }

// The Internet checksum: adds the data as big-endian 16-bit words, folds the carries back into the
// low half and inverts the result. A sum of 0x1A2B3, for instance, folds to 0xA2B3 + 1 = 0xA2B4.
std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i] << 8 | p[i + 1]);
    // An odd last octet counts as the high half of a word whose low half is zero.
    if (n % 2) sum += std::uint32_t(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return std::uint16_t(~sum);
}

// IPv4 + UDP (no UDP checksum) from 10.255.0.9:4000 to 10.255.0.2:port.
std::vector<std::uint8_t> udp_packet_to_adapter(std::uint16_t port, const std::string& payload) {
    // 20 octets of IPv4 header plus 8 of UDP header. The vector starts zeroed, which leaves the
    // identification, the fragment fields and the UDP checksum at 0; over IPv4 a zero UDP checksum
    // means none was computed.
    std::vector<std::uint8_t> p(28 + payload.size());
    std::size_t total = p.size();
    p[0] = 0x45;
    p[2] = std::uint8_t(total >> 8), p[3] = std::uint8_t(total);
    // Time to live 64, protocol 17 (UDP).
    p[8] = 64, p[9] = 17;
    const std::uint8_t src[4] = {10, 255, 0, 9}, dst[4] = {10, 255, 0, 2};
    std::copy(src, src + 4, p.begin() + 12);
    std::copy(dst, dst + 4, p.begin() + 16);
    // Must run after the other header fields are set and while octets 10 and 11 are still zero,
    // because the sum covers its own field. For the payload "back" the total length is 32, the
    // words add up to 0x9B3A and the checksum is 0x64C5.
    auto sum = checksum(p.data(), 20);
    p[10] = std::uint8_t(sum >> 8), p[11] = std::uint8_t(sum);
    p[20] = 4000 >> 8, p[21] = 4000 & 0xFF;
    p[22] = std::uint8_t(port >> 8), p[23] = std::uint8_t(port);
    // The UDP length counts its own 8-octet header: 12 for "back".
    std::size_t udp_len = 8 + payload.size();
    p[24] = std::uint8_t(udp_len >> 8), p[25] = std::uint8_t(udp_len);
    std::copy(payload.begin(), payload.end(), p.begin() + 28);
    return p;
}

// Reads packets from the session until the UDP datagram to 10.255.0.9:9
// (other traffic, IPv6 chatter say, may come first), boundedly; each is read
// into a spare buffer of `buffer` stale octets (none: without one).
std::optional<base::IpPacket> read_datagram_to_port_9(platform::TunSession& session,
                                                      std::optional<std::size_t> buffer) {
    // This bounds the number of packets looked at, not the time: a read with nothing to deliver
    // can still block.
    for (int i = 0; i < 20; ++i) {
        std::vector<std::vector<std::uint8_t>> spare;
        // Only the capacity grows to 9000; the size stays at `buffer`. Stale 0xEE octets left in
        // the packet would show up in the callers' length and payload checks.
        if (buffer) spare.emplace_back(*buffer, std::uint8_t(0xEE)).reserve(9000);
        std::vector<base::IpPacket> got;
        auto n = session.receive_batch(got, 1, spare);
        if (!n || *n != 1 || got.size() != 1) {
            ADD_FAILURE() << (n ? "no packet" : n.error().debug());
            return std::nullopt;
        }
        // The session has to take the spare out of the vector. Without a spare the vector was
        // empty from the start and this holds trivially.
        EXPECT_TRUE(spare.empty()) << "the spare buffer was not filled";
        const auto& p = got.front().bytes;
        // 24 octets are needed before the port at 22 and 23 may be read. The rest matches an IPv4
        // header without options, UDP, a destination of the form 10.x.x.9, and port 9.
        if (p.size() >= 24 && p[0] == 0x45 && p[9] == 17 && p[16] == 10 && p[19] == 9 && p[22] == 0 && p[23] == 9)
            return std::move(got.front());
    }
    // Twenty other packets came first. No failure is recorded on this path, so the caller has to
    // assert on the result.
    return std::nullopt;
}

// A stand-in for the physical card: one end of a veth pair, with a default
// route through a gateway on its /24.
void add_physical_card() {
    // A new network namespace starts with its loopback down.
    run_ok({"ip", "link", "set", "lo", "up"});
    run_ok({"ip", "link", "add", "phy0", "type", "veth", "peer", "name", "phy1"});
    // A veth end has carrier only while its peer is up too, so both ends are raised.
    run_ok({"ip", "link", "set", "phy1", "up"});
    run_ok({"ip", "addr", "add", "192.0.2.2/24", "dev", "phy0"});
    run_ok({"ip", "link", "set", "phy0", "up"});
    run_ok({"ip", "route", "add", "default", "via", "192.0.2.1", "dev", "phy0"});
}

// Skipping in SetUp keeps the test body from running at all, so without root no test gets as far
// as creating a namespace.
class CaptureRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    }
};

TEST_F(CaptureRoutes, StartUpRouteSetAppliedAndRemovedInANamespace) {
    // The process id in the name keeps test runs going on at the same time from colliding.
    ScopedNetworkNamespace ns("corvanta-ut-routes-" + std::to_string(::getpid()));
    ASSERT_TRUE(ns.created());
    bool entered = ns.run_inside([] {
        // Everything below rewrites routes, so the test stops here rather than touch the host's
        // own table.
        ASSERT_FALSE(platform::in_initial_network_namespace());
        add_physical_card();
        // Holds the card's connected route and the default route; each later clean-up must bring
        // the table back to exactly this.
        const auto before = route_table();

        auto def = platform::find_default_route();
        ASSERT_TRUE(def);
        EXPECT_EQ(def->if_index, ::if_nametoindex("phy0"));
        EXPECT_EQ(def->gateway, "192.0.2.1");

        auto opened = platform::open_tun_adapter({"ctun0", "Corvanta", "wintun.dll", 1400});
        ASSERT_TRUE(opened) << opened.error().debug();
        auto link = run_ok({"ip", "link", "show", "ctun0"});
        EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
        // The comma matters: it matches the administrative UP flag but not the end of LOWER_UP.
        EXPECT_NE(link.find(",UP"), std::string::npos) << link;

        {
            SharedRouteManager shared("ctun0", platform::system_command_runner(), platform::host_route_commands());
            RouteManager& rm = shared.routes;
            ASSERT_TRUE(rm.set_address("10.255.0.2", "255.255.255.0"));
            proto::CorvantaConfig config;
            // Only the node has a server address to keep off the adapter; the direct outbound adds
            // no route.
            config.outbounds = {{"node", proto::OutboundProtocol::socks5({"203.0.113.7", 1080, {}, {}})},
                                {"direct", proto::OutboundProtocol::direct()}};
            add_outbound_bypass_routes(shared, config, def->if_index, def->gateway, host_os_services().bypass_lookups);
            ASSERT_TRUE(rm.set_dns(adapter_dns_server(base::Ipv4Addr(10, 255, 0, 2)).to_string()));
            // The two /1 halves together cover all of IPv4 and, being longer prefixes than the
            // default route, win over it without replacing it.
            for (const char* p : {"0.0.0.0/1", "128.0.0.0/1", "198.18.0.0/15"}) ASSERT_TRUE(rm.add_route(p, 1));
            for (const char* p : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "224.0.0.0/4"})
                ASSERT_TRUE(rm.add_bypass_route(p, def->if_index, def->gateway));
            // The same route twice: the second add fails and is not recorded.
            EXPECT_FALSE(rm.add_route("0.0.0.0/1", 1));
            EXPECT_EQ(rm.split_routes().size(), 3u);
            // The five ranges above plus the host route to the node, 203.0.113.7.
            EXPECT_EQ(rm.bypass_routes().size(), 6u);

            std::vector<std::string> expected = before;
            for (const char* r : {
                     "0.0.0.0/1 dev ctun0 proto 142 scope link metric 1",
                     "10.0.0.0/8 via 192.0.2.1 dev phy0 proto 142 metric 1",
                     "10.255.0.0/24 dev ctun0 proto kernel scope link src 10.255.0.2",
                     "128.0.0.0/1 dev ctun0 proto 142 scope link metric 1",
                     "169.254.0.0/16 via 192.0.2.1 dev phy0 proto 142 metric 1",
                     "172.16.0.0/12 via 192.0.2.1 dev phy0 proto 142 metric 1",
                     "192.168.0.0/16 via 192.0.2.1 dev phy0 proto 142 metric 1",
                     "198.18.0.0/15 dev ctun0 proto 142 scope link metric 1",
                     "203.0.113.7 via 192.0.2.1 dev phy0 proto 142 metric 1",
                     "224.0.0.0/4 via 192.0.2.1 dev phy0 proto 142 metric 1",
                 })
                expected.push_back(r);
            auto now = route_table();
            // The expected lines were appended after the snapshot, not in the kernel's order, so
            // both sides are sorted before comparing.
            std::sort(expected.begin(), expected.end());
            std::sort(now.begin(), now.end());
            EXPECT_EQ(now, expected);

            rm.remove_all();
            EXPECT_TRUE(rm.split_routes().empty());
            EXPECT_TRUE(rm.bypass_routes().empty());
            auto after = route_table();
            // The connected route belongs to the adapter's address, which remove_all leaves in
            // place, so it is taken out before comparing with the snapshot.
            std::erase(after, "10.255.0.0/24 dev ctun0 proto kernel scope link src 10.255.0.2");
            EXPECT_EQ(after, before);

            // The stateless clean-up finds the split routes by prefix on the
            // runtime's adapter, and the bypass routes by our mark.
            for (const char* p : {"0.0.0.0/1", "128.0.0.0/1", "198.18.0.0/15"}) ASSERT_TRUE(rm.add_route(p, 1));
            ASSERT_TRUE(rm.add_bypass_route("203.0.113.7", def->if_index, def->gateway));
            // This fresh Runtime has no link to `rm` or its records; the adapter name set next is
            // all the test tells it.
            Runtime runtime;
            runtime.capture().set_adapter_name("ctun0");
            runtime.cleanup_split_routes();
            after = route_table();
            std::erase(after, "10.255.0.0/24 dev ctun0 proto kernel scope link src 10.255.0.2");
            EXPECT_EQ(after, before);
        }
        // Both are released before the last comparison, which, unlike the earlier ones, allows no
        // leftover connected route.
        opened->session.reset();
        opened->adapter.reset();
        EXPECT_EQ(route_table(), before);  // the device and its address are gone
    });
    EXPECT_TRUE(entered);
}

TEST_F(CaptureRoutes, LeftoversGoAndAConflictingRouteKeepsTheCaptureOff) {
    ScopedNetworkNamespace ns("corvanta-ut-conflict-" + std::to_string(::getpid()));
    ASSERT_TRUE(ns.created());
    bool entered = ns.run_inside([] {
        add_physical_card();
        // Taken before the leftovers are planted, so a later match with it proves that they were
        // removed too.
        const auto before = route_table();
        // What a run killed with SIGKILL leaves: bypass routes with our mark.
        run_ok({"ip", "route", "add", "10.0.0.0/8", "via", "192.0.2.1", "metric", "1", "proto", "142"});
        run_ok({"ip", "route", "add", "203.0.113.7", "via", "192.0.2.1", "metric", "1", "proto", "142"});

        auto opened = platform::open_tun_adapter({"ctun2", "Corvanta", "wintun.dll", 1500});
        ASSERT_TRUE(opened) << opened.error().debug();
        const std::uint32_t index = opened->adapter->interface_index();
        EXPECT_EQ(index, ::if_nametoindex("ctun2"));
        // Dereferenced without a check: add_physical_card has just put a default route in place.
        const auto physical = *platform::find_default_route();

        auto routes = std::make_shared<SharedRouteManager>("ctun2", platform::system_command_runner(),
                                                           platform::host_route_commands());
        CaptureStatus status;
        ASSERT_TRUE(set_adapter_routes(routes, proto::CorvantaConfig{}, "10.255.0.2", physical, index, &platform::route_to,
                                       {}, status));
        const auto chosen = platform::route_to(base::Ipv4Addr(192, 0, 0, 1));
        ASSERT_TRUE(chosen && *chosen);
        EXPECT_EQ((*chosen)->if_index, index);
        EXPECT_EQ((*chosen)->route, "128.0.0.0/1 dev ctun2 proto 142 scope link metric 1");
        {
            // The manager is shared, so its routes are changed under its mutex; the lock is
            // dropped before the status is updated.
            std::lock_guard g(routes->mu);
            routes->routes.remove_all();
        }
        // Clears what the successful run published, so that the check of status.routes() at the
        // end speaks for the refused run alone.
        status.withdraw_routes();
        auto after = route_table();
        std::erase(after, "10.255.0.0/24 dev ctun2 proto kernel scope link src 10.255.0.2");
        EXPECT_EQ(after, before) << "the leftovers or our own routes stayed";

        // Another VPN's half of the address space, preferred over ours.
        run_ok({"ip", "route", "add", "128.0.0.0/1", "via", "192.0.2.1", "dev", "phy0"});
        auto with_vpn = route_table();
        std::erase(with_vpn, "10.255.0.0/24 dev ctun2 proto kernel scope link src 10.255.0.2");
        // Installed only now, so the captured text comes from the refused attempt and not from the
        // successful one before it.
        testing::LogCapture logs;
        EXPECT_FALSE(set_adapter_routes(routes, proto::CorvantaConfig{}, "10.255.0.2", physical, index,
                                        &platform::route_to, {}, status));
        EXPECT_NE(logs.text("corvanta_core::engine").find("128.0.0.0/1 via 192.0.2.1 dev phy0"), std::string::npos)
            << logs.text("corvanta_core::engine");
        // A refusal must also undo what it had already added, and leave the other VPN's route
        // alone.
        after = route_table();
        std::erase(after, "10.255.0.0/24 dev ctun2 proto kernel scope link src 10.255.0.2");
        EXPECT_EQ(after, with_vpn);
        EXPECT_FALSE(status.routes());
    });
    EXPECT_TRUE(entered);
}

TEST_F(CaptureRoutes, TunSessionCarriesPacketsBothWaysAndStops) {
    ScopedNetworkNamespace ns("corvanta-ut-tun-" + std::to_string(::getpid()));
    ASSERT_TRUE(ns.created());
    bool entered = ns.run_inside([] {
        auto opened = platform::open_tun_adapter({"ctun1", "Corvanta", "wintun.dll", 1500});
        ASSERT_TRUE(opened) << opened.error().debug();
        run_ok({"ip", "addr", "add", "10.255.0.2/24", "dev", "ctun1"});
        auto& session = *opened->session;

        // Out of the stack into the adapter: a datagram routed to the /24.
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        ::inet_pton(AF_INET, "10.255.0.9", &to.sin_addr);
        ASSERT_EQ(::sendto(s, "hi", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 2);
        // Into a buffer handed back from earlier packets, which must hold
        // exactly the new one.
        auto ours = read_datagram_to_port_9(session, 1500);
        ASSERT_TRUE(ours);
        // 20 octets of IPv4 header, 8 of UDP and the 2 of "hi": the 1500-octet spare must have
        // shrunk to fit. The payload starts at octet 28.
        ASSERT_EQ(ours->bytes.size(), 30u);
        EXPECT_EQ(ours->bytes[28], 'h');
        ::close(s);

        // From the adapter into the stack: a datagram to a bound socket.
        int r = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(5300);
        ::inet_pton(AF_INET, "10.255.0.2", &local.sin_addr);
        // Bound before the packet is injected; with no socket on port 5300 the kernel would drop
        // the datagram.
        ASSERT_EQ(::bind(r, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        // After two seconds without data recv returns -1, so a lost packet fails the test instead
        // of hanging it.
        timeval tv{2, 0};
        ::setsockopt(r, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ASSERT_TRUE(session.send(udp_packet_to_adapter(5300, "back")));
        char buf[16] = {};
        EXPECT_EQ(::recv(r, buf, sizeof buf, 0), 4);
        EXPECT_EQ(std::string(buf, 4), "back");
        ::close(r);

        // A blocked receive returns no value once stopped.
        auto waiting = std::async(std::launch::async, [&] { return session.receive(); });
        // Still waiting after 100 ms shows that the receive really blocks, so its later return is
        // due to stop().
        EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        session.stop();
        ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        auto last = waiting.get();
        // Being stopped is no error: the result itself is a success, and only the optional inside
        // it is empty.
        ASSERT_TRUE(last);
        EXPECT_FALSE(last->has_value());
    });
    EXPECT_TRUE(entered);
}

// A read lands in a buffer handed back from earlier packets, as far as its
// size reaches, and the rest goes through the session's own buffer: the
// packet must come out whole and exact whichever side of that size it ends,
// with offloads (a header in front) and without.
TEST_F(CaptureRoutes, TunPacketsAroundTheSpareBuffersSizeComeOutExact) {
    ScopedNetworkNamespace ns("corvanta-ut-tunsize-" + std::to_string(::getpid()));
    ASSERT_TRUE(ns.created());
    bool entered = ns.run_inside([] {
        struct Case {
            std::optional<std::size_t> buffer;  // the spare buffer's size (none: no spare)
            std::size_t packet;                 // the IP packet's length
        };
        // For a 1000-octet buffer the packets end one octet short of it, exactly at its end and
        // one past it. The others cover a packet far larger than its buffer, an empty buffer, no
        // buffer, and a one-octet buffer with the smallest packets: 28 octets is headers alone.
        const Case cases[] = {{1000, 400}, {1000, 999}, {1000, 1000}, {1000, 1001}, {1500, 8000},
                              {0, 1000},   {{}, 1000},  {1, 29},      {1, 28}};
        for (bool offload : {true, false}) {
            SCOPED_TRACE(offload ? "offloads" : "no offloads");
            // The MTU of 9000 lets the 8000-octet packet through in one piece. The name is reused
            // in the second round, so the first round's device has to be gone by then, which the
            // end of the loop body sees to.
            auto opened = platform::open_tun_adapter({"ctun3", "Corvanta", "wintun.dll", 9000, offload});
            ASSERT_TRUE(opened) << opened.error().debug();
            run_ok({"ip", "addr", "add", "10.255.0.2/24", "dev", "ctun3"});
            auto& session = *opened->session;
            // A packet the session garbles may never be recognised, and a
            // read for it would wait for good: the session is stopped after
            // a generous while unless the cases are done (or failed) first.
            std::future<void> watchdog;
            // Declared after `watchdog` so that it is destroyed first. If an ASSERT returns early,
            // the broken promise wakes the watchdog at once, and the future's destructor, which
            // waits for the task, does not sit out the 30 seconds. `opened` is older than both, so
            // the session outlives the task.
            std::promise<void> done;
            watchdog = std::async(std::launch::async, [&session, over = done.get_future()] {
                if (over.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) session.stop();
            });
            const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(s, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(9);
            ::inet_pton(AF_INET, "10.255.0.9", &to.sin_addr);
            for (const Case& c : cases) {
                SCOPED_TRACE("buffer " + (c.buffer ? std::to_string(*c.buffer) : "none") + ", packet " +
                             std::to_string(c.packet));
                // The payload is what remains after the 28 header octets; for a 28-octet packet it
                // is empty, and an empty datagram is still sent.
                std::string payload(c.packet - 28, '\0');
                // Neighbouring octets differ and the pattern repeats only after 256, so a small
                // shift is noticed. With a packet of 1000 it starts 232, 107.
                for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 131 + c.packet);
                ASSERT_EQ(::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                          ssize_t(payload.size()));
                auto ours = read_datagram_to_port_9(session, c.buffer);
                ASSERT_TRUE(ours);
                const auto& p = ours->bytes;
                ASSERT_EQ(p.size(), c.packet);
                // The header's own total length must agree with the number of octets delivered.
                EXPECT_EQ(std::size_t(p[2] << 8 | p[3]), c.packet);
                // Compared as unsigned, since char may be signed and octets above 127 would then
                // never match.
                EXPECT_TRUE(std::equal(payload.begin(), payload.end(), p.begin() + 28,
                                       [](char a, std::uint8_t b) { return std::uint8_t(a) == b; }))
                    << "the payload came out changed";
            }
            ::close(s);
            done.set_value();
        }
    });
    EXPECT_TRUE(entered);
}

}  // namespace
}  // namespace corvanta::engine
