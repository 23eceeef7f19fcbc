// Shared pieces of the interface tests: packets built as records and
// written by the stack's writers, an interface over a QueueDevice, and a
// decoder for what the interface sent.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stack/iface/any_address.hpp"
#include "stack/iface/interface.hpp"
#include "stack/iface/queue_device.hpp"
#include "stack/wire/ip_repr.hpp"
#include "../wire/test_util.hpp"

namespace brindle::test {

// Builds whole IP packets in memory and drives an Interface with them. A test makes a packet with
// wire or syn_packet and hands it to feed, which queues it in the device and polls once; whatever
// the interface sent comes back decoded as Out records. Out keeps the raw bytes beside the parsed
// IP header, and its accessors parse the transport part on demand. Time stands still unless a test
// changes now.
inline const Ipv4Address kPeer4{192, 0, 2, 1};
inline const Ipv4Address kFar4{203, 0, 113, 7};
inline const Ipv6Address kPeer6 = Ipv6Address::from_segments({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
inline const Ipv6Address kFar6 = Ipv6Address::from_segments({0x2001, 0xdb8, 0xff, 0, 0, 0, 0, 7});

inline std::vector<std::uint8_t> wire(const IpRepr& ip, const IpPayload& payload) {
    IpRepr full = ip;
    // Callers pass 0 as the payload length. The real one must be set before wire_len sizes the
    // buffer below.
    full.set_payload_len(payload_wire_len(payload));
    std::vector<std::uint8_t> out(full.wire_len());
    write_packet(Packet{full, payload}, out, ChecksumCaps{});
    return out;
}

inline TcpRepr tcp_syn(std::uint16_t src_port = 49152, std::uint16_t dst_port = 443) {
    TcpRepr r;
    r.src_port = src_port;
    r.dst_port = dst_port;
    r.control = TcpControl::Syn;
    // Fixed so that tests can count from it: the SYN takes 1000, and the first data octet is 1001.
    r.seq_number = SeqNumber::from_u32(1000);
    r.window_len = 64240;
    r.max_seg_size = 1460;
    return r;
}

inline std::vector<std::uint8_t> syn_packet(const IpAddress& src, const IpAddress& dst, std::uint16_t dst_port = 443) {
    return wire(IpRepr::make(src, dst, IpProtocol::Tcp, 0, 64), tcp_syn(49152, dst_port));
}

// A packet the interface sent, parsed back with every checksum verified.
struct Out {
    IpRepr ip;
    std::vector<std::uint8_t> bytes;
    // A view into bytes, valid as long as this Out lives and bytes is not changed.
    std::span<const std::uint8_t> payload() const {
        return std::span<const std::uint8_t>(bytes).subspan(ip.header_len(), ip.payload_len());
    }
    // EXPECT is used because ASSERT cannot return from a function with a result. The IP addresses
    // go in because the TCP checksum covers them.
    TcpRepr tcp() const {
        auto p = TcpPacket::new_checked(payload());
        EXPECT_TRUE(p.ok());
        auto r = TcpRepr::parse(*p, ip.src_addr(), ip.dst_addr(), ChecksumCaps{});
        EXPECT_TRUE(r.ok());
        return *r;
    }
    Icmpv4Repr icmpv4() const {
        auto p = Icmpv4Packet::new_checked(payload());
        EXPECT_TRUE(p.ok());
        auto r = Icmpv4Repr::parse(*p, ChecksumCaps{});
        EXPECT_TRUE(r.ok());
        return *r;
    }
    Icmpv6Repr icmpv6() const {
        auto p = Icmpv6Packet::new_checked(payload());
        EXPECT_TRUE(p.ok());
        // Unlike ICMPv4, the ICMPv6 checksum covers the IP addresses too.
        auto r = Icmpv6Repr::parse(ip.src_addr(), ip.dst_addr(), *p, ChecksumCaps{});
        EXPECT_TRUE(r.ok());
        return *r;
    }
};

// Needs at least one octet, since the first one's upper half picks the parser: 0x45 gives 4 and
// IPv4, while anything other than 4 is read as IPv6.
inline Out decode(std::vector<std::uint8_t> bytes) {
    Out o;
    o.bytes = std::move(bytes);
    if ((o.bytes[0] >> 4) == 4) {
        auto p = Ipv4Packet::new_checked(o.bytes);
        EXPECT_TRUE(p.ok());
        auto r = Ipv4Repr::parse(*p, ChecksumCaps{});
        EXPECT_TRUE(r.ok());
        o.ip = *r;
    } else {
        auto p = Ipv6Packet::new_checked(o.bytes);
        EXPECT_TRUE(p.ok());
        auto r = Ipv6Repr::parse(*p);
        EXPECT_TRUE(r.ok());
        o.ip = *r;
    }
    return o;
}

// The adapter's interface (0.0.0.1/0, ::1/0, default routes, any_ip) over
// a queue device, with a fake clock.
class IfaceFixture : public ::testing::Test {
protected:
    explicit IfaceFixture(std::size_t mtu = 1504) : iface(any_address_device_caps(mtu), 0x1234, now) {
        EXPECT_FALSE(configure_any_address(iface).has_value());
    }

    // Feeds packets and polls once; returns everything sent, decoded.
    std::vector<Out> feed(std::vector<std::vector<std::uint8_t>> packets) {
        // The whole batch is queued before the single poll, so the packets are handled at the same
        // instant.
        for (auto& p : packets) device.push_received(std::move(p));
        return poll();
    }
    std::vector<Out> feed(std::vector<std::uint8_t> packet) {
        std::vector<std::vector<std::uint8_t>> v;
        v.push_back(std::move(packet));
        return feed(std::move(v));
    }
    std::vector<Out> poll() {
        last_result = iface.poll(now, device, sockets);
        std::vector<Out> out;
        while (auto p = device.take_sent()) out.push_back(decode(std::move(*p)));
        return out;
    }

    // Must stay declared above iface: members are initialised in this order, and iface's
    // constructor argument reads now.
    Instant now = Instant::from_secs(1000);
    Interface iface;
    QueueDevice device;
    SocketSet sockets;
    PollResult last_result = PollResult::None;
};

}  // namespace brindle::test
