// What the adapter reads of incoming packets and the UDP packets it writes.
#include <gtest/gtest.h>

#include <algorithm>

#include "netstack/flow_lane.hpp"
#include "netstack/packet_codec.hpp"
#include "stack/wire/checksum.hpp"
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

// A partial checksum from an adapter with offloads: the field holds the
// pseudo-header sum only.
void make_partial(std::vector<std::uint8_t>& packet, std::size_t field) {
    const std::size_t transport = 20;
    const std::uint32_t len = std::uint32_t(packet.size() - transport);
    const brindle::IpAddress src(brindle::Ipv4Address(packet[12], packet[13], packet[14], packet[15]));
    const brindle::IpAddress dst(brindle::Ipv4Address(packet[16], packet[17], packet[18], packet[19]));
    const auto proto = packet[9] == 6 ? brindle::IpProtocol::Tcp : brindle::IpProtocol::Udp;
    const std::uint16_t sum = brindle::checksum::pseudo_header_sum(src, dst, proto, len);
    packet[field] = std::uint8_t(sum >> 8);
    packet[field + 1] = std::uint8_t(sum);
}

base::IpPacket partial(std::vector<std::uint8_t> bytes, std::uint16_t offset) {
    base::IpPacket p{std::move(bytes), {}};
    p.offload.checksum = base::PacketOffload::Checksum::Partial;
    p.offload.checksum_start = 20;
    p.offload.checksum_offset = offset;
    return p;
}

// What the adapter says of a checksum decides whether it is checked: a
// partial TCP one is taken as it is, a partial UDP one is completed, one the
// device verified is not checked again, and a complete one still is.
TEST(PacketCodec, ChecksumsAsTheAdapterDescribesThem) {
    auto data = tcp_packet(ep(10, 255, 0, 2, 40000), ep(203, 0, 113, 7, 443),
                           seg(brindle::TcpControl::None, 1, 5, std::vector<std::uint8_t>(3000, 7)));
    make_partial(data, 36);
    base::IpPacket tcp = partial(data, 16);
    EXPECT_TRUE(std::holds_alternative<TcpSegmentInfo>(classify_packet(tcp)));
    EXPECT_TRUE(std::holds_alternative<DroppedPacket>(classify_packet(data))) << "as if complete, it is wrong";

    const std::vector<std::uint8_t> payload{1, 2, 3};
    auto query = *build_udp_packet(payload, sa("10.255.0.2:5353"), sa("10.255.0.1:53"));
    const auto complete = query;
    make_partial(query, 26);
    base::IpPacket udp = partial(query, 6);
    ASSERT_TRUE(std::holds_alternative<UdpDatagramInfo>(classify_packet(udp)));
    EXPECT_EQ(udp.bytes, complete) << "the checksum is completed in place";

    base::IpPacket verified{data, {}};
    verified.offload.checksum = base::PacketOffload::Checksum::Verified;
    EXPECT_TRUE(std::holds_alternative<TcpSegmentInfo>(classify_packet(verified)));

    // A partial checksum that points outside the packet is not trusted.
    base::IpPacket stray = partial(query, 6);
    stray.offload.checksum_start = std::uint16_t(stray.bytes.size());
    EXPECT_TRUE(std::holds_alternative<DroppedPacket>(classify_packet(stray)));
}

// A connection's packets always meet the same lane; other connections
// spread over the lanes; whatever is not TCP goes to the first.
TEST(FlowLane, AConnectionKeepsItsLane) {
    const auto server = ep(203, 0, 113, 7, 443);
    std::vector<bool> used(4);
    for (std::uint16_t port = 40000; port < 40064; ++port) {
        const auto client = ep(10, 255, 0, 2, port);
        const std::size_t lane = flow_lane(tcp_packet(client, server, seg(brindle::TcpControl::Syn, 1)), 4);
        ASSERT_LT(lane, 4u);
        EXPECT_EQ(flow_lane(tcp_packet(client, server, seg(brindle::TcpControl::None, 2, 9, {1, 2})), 4), lane);
        used[lane] = true;
    }
    EXPECT_EQ(std::count(used.begin(), used.end(), true), 4);
    const std::vector<std::uint8_t> payload{1};
    EXPECT_EQ(flow_lane(*build_udp_packet(payload, sa("10.255.0.2:5353"), sa("10.255.0.1:53")), 4), 0u);
    EXPECT_EQ(flow_lane({}, 4), 0u);
    EXPECT_EQ(flow_lane(tcp_packet(ep(10, 255, 0, 2, 1), server, seg(brindle::TcpControl::Syn, 1)), 1), 0u);
}

}  // namespace
}  // namespace corvanta::netstack::detail
