// What the adapter reads of incoming packets and the UDP packets it writes.
#include <gtest/gtest.h>

#include "netstack/packet_codec.hpp"
#include "segments.hpp"

namespace corvanta::netstack::detail {
namespace {

using testing::ep;
using testing::seg;
using testing::tcp_packet;

base::SocketAddr sa(const char* text) { return *base::SocketAddr::parse(text); }

TEST(PacketCodec, UdpDatagramsRoundTripInBothFamilies) {
    const std::vector<std::uint8_t> payload{1, 2, 3, 4, 5};
    for (auto [src, dst] : {std::pair{"10.255.0.2:5353", "10.255.0.1:53"},
                            std::pair{"[2001:db8::2]:5353", "[2001:db8::1]:53"}}) {
        auto packet = build_udp_packet(payload, sa(src), sa(dst));
        ASSERT_TRUE(packet);
        auto kind = classify_packet(*packet);
        auto* udp = std::get_if<UdpDatagramInfo>(&kind);
        ASSERT_NE(udp, nullptr) << src;
        EXPECT_EQ(udp->payload, payload);
        EXPECT_EQ(udp->source.to_string(), src);
        EXPECT_EQ(udp->destination.to_string(), dst);
    }
    EXPECT_FALSE(build_udp_packet(payload, sa("10.0.0.1:1"), sa("[2001:db8::1]:53")));
    EXPECT_FALSE(build_udp_packet(std::vector<std::uint8_t>(65600), sa("10.0.0.1:1"), sa("10.0.0.2:53")));
}

TEST(PacketCodec, ConnectionRequestsAndWhatIsDropped) {
    auto syn = tcp_packet(ep(10, 255, 0, 2, 40000), ep(203, 0, 113, 7, 443), seg(brindle::TcpControl::Syn, 1));
    auto kind = classify_packet(syn);
    ASSERT_TRUE(std::holds_alternative<TcpSegmentInfo>(kind));
    EXPECT_TRUE(std::get<TcpSegmentInfo>(kind).connection_request);

    auto ack = tcp_packet(ep(10, 255, 0, 2, 40000), ep(203, 0, 113, 7, 443), seg(brindle::TcpControl::Syn, 1, 5));
    EXPECT_FALSE(std::get<TcpSegmentInfo>(classify_packet(ack)).connection_request);

    // No connection can come from an address that cannot be answered.
    for (auto src : {ep(0, 0, 0, 0, 40000), ep(255, 255, 255, 255, 40000), ep(224, 0, 0, 9, 40000)}) {
        auto p = tcp_packet(src, ep(203, 0, 113, 7, 443), seg(brindle::TcpControl::Syn, 1));
        EXPECT_TRUE(std::holds_alternative<DroppedPacket>(classify_packet(p))) << src.to_string();
    }

    auto corrupt = syn;
    corrupt.back() ^= 0xFF;  // the TCP checksum no longer holds
    EXPECT_TRUE(std::holds_alternative<DroppedPacket>(classify_packet(corrupt)));
    EXPECT_TRUE(std::holds_alternative<DroppedPacket>(classify_packet({})));
    EXPECT_TRUE(std::holds_alternative<DroppedPacket>(classify_packet(std::vector<std::uint8_t>(syn.begin(), syn.begin() + 10))));

    auto gre = syn;
    gre[9] = 47;  // another protocol (the header checksum is recomputed below)
    gre[10] = gre[11] = 0;
    std::uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += std::uint32_t(gre[i]) << 8 | gre[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    gre[10] = std::uint8_t(~sum >> 8);
    gre[11] = std::uint8_t(~sum);
    EXPECT_TRUE(std::holds_alternative<DroppedPacket>(classify_packet(gre)));
}

}  // namespace
}  // namespace corvanta::netstack::detail
