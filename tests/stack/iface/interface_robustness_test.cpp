// No packet, however mangled, may reach a fatal check: a StackPanic takes
// the whole stack (and the user's network) down. Random mutations of valid
// packets go through an interface that does not verify checksums, so that
// they get past the headers into the sockets.
#include <gtest/gtest.h>

#include <random>

#include "iface_fixture.hpp"

namespace brindle::test {
namespace {

TEST(InterfaceRobustness, MutatedPacketsNeverPanic) {
    DeviceCaps caps = any_address_device_caps(1500);
    caps.checksum = ChecksumCaps::ignored();
    Instant now = Instant::from_secs(10);
    Interface iface(caps, 99, now);
    ASSERT_FALSE(configure_any_address(iface).has_value());
    QueueDevice device;
    SocketSet sockets;

    const std::vector<std::uint8_t> data(64, 0x5A);
    std::vector<std::vector<std::uint8_t>> seeds = {
        syn_packet(kPeer4, kFar4),
        syn_packet(kPeer6, kFar6),
        syn_packet(Ipv4Address::UNSPECIFIED, kFar4),
        from_hex(kKernelIpv4TcpSyn),
        from_hex(kKernelIpv6TcpSyn),
        from_hex(kKernelIpv4Udp),
        from_hex(kKernelIpv6Udp),
        wire(IpRepr::make(kPeer4, kFar4, IpProtocol::Icmp, 0, 64), Icmpv4Repr(Icmpv4Repr::EchoRequest{7, 1, data})),
        wire(IpRepr::make(kPeer6, kFar6, IpProtocol::Icmpv6, 0, 64), Icmpv6Repr(Icmpv6Repr::EchoRequest{7, 1, data})),
        wire(IpRepr::make(kPeer4, kFar4, IpProtocol::Udp, 0, 64), UdpPayload{UdpRepr{4000, 53}, data}),
    };

    std::mt19937 rng(12345);
    for (int round = 0; round < 20000; ++round) {
        // Keep a listener on the seeds' destinations, and sockets of the
        // other kinds, in the set.
        if (round % 500 == 0) {
            for (const IpEndpoint& ep : {IpEndpoint{kFar4, 443}, IpEndpoint{kFar6, 443}}) {
                auto [s, ok] = make_listening_socket(ep);
                if (ok.ok()) sockets.add(std::move(s));
            }
            UdpSocket u(UdpPacketBuffer(4, 512), UdpPacketBuffer(4, 512));
            (void)u.bind(IpListenEndpoint(std::nullopt, 53));
            sockets.add(std::move(u));
            IcmpSocket i(IcmpPacketBuffer(4, 512), IcmpPacketBuffer(4, 512));
            (void)i.bind(IcmpIdent{7});
            sockets.add(std::move(i));
        }
        std::vector<std::uint8_t> p = seeds[rng() % seeds.size()];
        const int flips = 1 + int(rng() % 4);
        for (int f = 0; f < flips; ++f) p[rng() % p.size()] = std::uint8_t(rng());
        if (rng() % 8 == 0) p.resize(rng() % (p.size() + 1));
        device.push_received(std::move(p));
        now += Duration::from_millis(rng() % 50);
        ASSERT_NO_THROW(iface.poll(now, device, sockets)) << "round " << round;
        while (device.take_sent()) {
        }
    }
}

}  // namespace
}  // namespace brindle::test
