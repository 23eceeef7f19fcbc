// A device with TCP offloads: the interface hands it a segment longer than
// the MTU with the size to cut it at, and leaves every TCP checksum partial
// (the pseudo-header sum) for the device to complete.
#include <gtest/gtest.h>

#include "iface_fixture.hpp"

namespace brindle::test {
namespace {

DeviceCaps offload_caps() {
    DeviceCaps caps = any_address_device_caps(1500);
    caps.tcp_offload_packet = 65535;
    return caps;
}

// What the device does with a partial checksum: the complemented sum from
// the TCP header to the end, the field's pseudo-header sum included.
void complete_checksum(std::vector<std::uint8_t>& packet, const TxOffload& offload) {
    const std::size_t field = offload.checksum_start + 16u;
    const std::uint16_t sum = std::uint16_t(
        ~checksum::internet_checksum(std::span<const std::uint8_t>(packet).subspan(offload.checksum_start)));
    packet[field] = std::uint8_t(sum >> 8);
    packet[field + 1] = std::uint8_t(sum);
}

TEST(InterfaceOffload, ALongSegmentGoesWholeToBeCutAtTheMssWithItsChecksumLeftToTheDevice) {
    Instant now = Instant::from_secs(1000);
    Interface iface(offload_caps(), 0x1234, now);
    ASSERT_FALSE(configure_any_address(iface).has_value());
    QueueDevice device;
    SocketSet sockets;
    auto [socket, listened] = make_listening_socket(IpEndpoint{kFar4, 443});
    ASSERT_TRUE(listened.ok());
    const SocketHandle h = sockets.add(std::move(socket));

    TcpRepr syn = tcp_syn();
    syn.max_seg_size = 536;
    syn.window_scale = 7;
    device.push_received(wire(IpRepr::make(kPeer4, kFar4, IpProtocol::Tcp, 0, 64), syn));
    iface.poll(now, device, sockets);
    TxOffload offload;
    auto sent = device.take_sent(&offload);
    ASSERT_TRUE(sent);
    // Every TCP packet, a SYN|ACK too, has its checksum left to the device.
    EXPECT_EQ(offload, (TxOffload{true, 20, 0}));
    complete_checksum(*sent, offload);
    const TcpRepr syn_ack = decode(std::move(*sent)).tcp();

    TcpRepr ack;
    ack.src_port = 49152;
    ack.dst_port = 443;
    ack.seq_number = SeqNumber::from_u32(1001);
    ack.ack_number = syn_ack.seq_number + 1;
    ack.window_len = 64240;
    device.push_received(wire(IpRepr::make(kPeer4, kFar4, IpProtocol::Tcp, 0, 64), ack));
    iface.poll(now, device, sockets);
    auto& tcp = sockets.get<TcpSocket>(h);
    ASSERT_EQ(tcp.state(), TcpState::Established);
    tcp.set_nagle_enabled(false);
    std::vector<std::uint8_t> data(20000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7);
    ASSERT_EQ(*tcp.send_slice(data), data.size());

    iface.poll(now, device, sockets);
    sent = device.take_sent(&offload);
    ASSERT_TRUE(sent);
    EXPECT_FALSE(device.take_sent()) << "one packet for the whole segment";
    EXPECT_EQ(sent->size(), 20u + 20u + data.size());
    EXPECT_EQ(offload, (TxOffload{true, 20, 536}));
    complete_checksum(*sent, offload);
    const Out out = decode(std::move(*sent));
    const TcpRepr seg = out.tcp();
    EXPECT_EQ(seg.seq_number, syn_ack.seq_number + 1);
    EXPECT_EQ(std::vector<std::uint8_t>(seg.payload.begin(), seg.payload.end()), data);
    EXPECT_EQ(seg.control, TcpControl::Psh);
}

}  // namespace
}  // namespace brindle::test
