/*
 * Writes UDP datagrams into octet vectors and reads them back, over IPv4 and IPv6. Reading takes
 * two steps: a length check yields a packet view, then ports and checksum are checked against an
 * address pair. Single octets are changed between the steps to reach each refusal. Kernel-written
 * datagrams check the checksum and layout independently of the writer under test.
 */
#include <gtest/gtest.h>

#include <vector>

#include "stack/panic.hpp"
#include "stack/wire/udp.hpp"
#include "test_util.hpp"

namespace brindle {
namespace {

const IpAddress kSrc4 = Ipv4Address(192, 0, 2, 1);
const IpAddress kDst4 = Ipv4Address(198, 51, 100, 2);
const IpAddress kSrc6 = Ipv6Address::from_segments({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
const IpAddress kDst6 = Ipv6Address::from_segments({0x2001, 0xdb8, 0, 0, 0, 0, 0, 2});

// The writer takes the payload separately from the record and needs a buffer of exactly header
// plus payload, which is 8 + n octets.
std::vector<std::uint8_t> datagram(const UdpRepr& r, std::vector<std::uint8_t> payload, const IpAddress& src,
                                   const IpAddress& dst) {
    std::vector<std::uint8_t> buf(UdpRepr::buffer_len(payload.size()));
    r.emit(buf, payload, src, dst, ChecksumCaps{});
    return buf;
}

TEST(Udp, LengthChecks) {
    auto b = datagram({1000, 53}, {}, kSrc4, kDst4);
    auto p = UdpPacket::new_checked(b);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->payload().empty());
    EXPECT_TRUE(UdpRepr::parse(*p, kSrc4, kDst4, ChecksumCaps{}));

    EXPECT_FALSE(UdpPacket::new_checked(std::span(b).first(7)));
    auto seven = b;
    // Octet 5 is the low half of the length field; the high half is 0 in a datagram this short. 7
    // is less than the 8-octet header, and 9 further down is more than the 8 octets present.
    seven[5] = 7;
    EXPECT_FALSE(UdpPacket::new_checked(seven));
    auto beyond = b;
    beyond[5] = 9;
    EXPECT_FALSE(UdpPacket::new_checked(beyond));

    // Octets after the length field are ignored.
    auto padded = datagram({1000, 53}, {1, 2, 3}, kSrc4, kDst4);
    padded.insert(padded.end(), {0xEE, 0xEE});
    auto q = UdpPacket::new_checked(padded);
    ASSERT_TRUE(q);
    // The payload size comes from the length field, 11 - 8 = 3, not from the 13 octets in the
    // buffer.
    EXPECT_EQ(q->payload().size(), 3u);
    EXPECT_TRUE(UdpRepr::parse(*q, kSrc4, kDst4, ChecksumCaps{}));
}

TEST(Udp, Ports) {
    auto zero_dst = datagram({1000, 0}, {1}, kSrc4, kDst4);
    EXPECT_FALSE(UdpRepr::parse(*UdpPacket::new_checked(zero_dst), kSrc4, kDst4, ChecksumCaps{}));
    // A zero source port is valid in UDP and means that no reply port is given, so only the
    // destination must be nonzero.
    auto zero_src = datagram({0, 53}, {1}, kSrc4, kDst4);
    auto r = UdpRepr::parse(*UdpPacket::new_checked(zero_src), kSrc4, kDst4, ChecksumCaps{});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->src_port, 0);
}

TEST(Udp, Checksum) {
    // Both families are run because the pseudo-header in the checksum differs between them.
    for (auto [src, dst] : {std::pair{kSrc4, kDst4}, std::pair{kSrc6, kDst6}}) {
        auto b = datagram({5353, 5353}, {'h', 'i', '!'}, src, dst);
        EXPECT_TRUE(UdpRepr::parse(*UdpPacket::new_checked(b), src, dst, ChecksumCaps{}));
        auto wrong = b;
        wrong[6] ^= 0x01;
        EXPECT_FALSE(UdpRepr::parse(*UdpPacket::new_checked(wrong), src, dst, ChecksumCaps{}));
        EXPECT_TRUE(UdpRepr::parse(*UdpPacket::new_checked(wrong), src, dst, ChecksumCaps::ignored()));
        // A zero field means "no checksum", accepted for both families.
        auto none = b;
        none[6] = none[7] = 0;
        EXPECT_TRUE(UdpRepr::parse(*UdpPacket::new_checked(none), src, dst, ChecksumCaps{}));
    }
}

TEST(Udp, ComputedZeroChecksumIsSentAsAllOnes) {
    // Choose the last payload word so that the datagram sums to 0xFFFF
    // before the complement: the complement is then 0.
    const UdpRepr r{1000, 2000};
    std::vector<std::uint8_t> payload = {0, 0};
    // Eight octets of header and the two-octet payload word that is still to be chosen.
    std::vector<std::uint8_t> probe(10);
    ChecksumCaps no_fill = ChecksumCaps::ignored();
    // With checksums ignored the field stays 0, so the probe sums exactly what the real write will
    // sum, apart from the last word.
    r.emit(probe, payload, kSrc4, kDst4, no_fill);
    const std::uint16_t partial = checksum::combine(
        {checksum::pseudo_header_sum(kSrc4, kDst4, IpProtocol::Udp, 10), checksum::internet_checksum(probe)});
    // A partial sum of 0x1234, for example, needs the word 0xEDCB to reach 0xFFFF. The complement
    // 0 cannot be sent as it is, since 0 means no checksum, so the writer sends 0xFFFF.
    const auto word = std::uint16_t(0xFFFF - partial);
    payload = {std::uint8_t(word >> 8), std::uint8_t(word)};
    std::vector<std::uint8_t> out(10);
    r.emit(out, payload, kSrc4, kDst4, ChecksumCaps{});
    EXPECT_EQ(out[6], 0xFF);
    EXPECT_EQ(out[7], 0xFF);
    EXPECT_TRUE(UdpRepr::parse(*UdpPacket::new_checked(out), kSrc4, kDst4, ChecksumCaps{}));
}

TEST(Udp, KernelDatagramsAndRoundTrip) {
    for (auto [hex, ip_len] : {std::pair{test::kKernelIpv4Udp, 20}, std::pair{test::kKernelIpv6Udp, 40}}) {
        const auto pkt = test::from_hex(hex);
        // The UDP part starts right after the IP header, 20 or 40 octets in.
        const auto l4 = std::span<const std::uint8_t>(pkt).subspan(ip_len);
        const IpAddress src = ip_len == 20 ? IpAddress(Ipv4Address::from_bytes(std::span(pkt).subspan(12, 4)))
                                           : IpAddress(Ipv6Address::from_bytes(std::span(pkt).subspan(8, 16)));
        const IpAddress dst = ip_len == 20 ? IpAddress(Ipv4Address::from_bytes(std::span(pkt).subspan(16, 4)))
                                           : IpAddress(Ipv6Address::from_bytes(std::span(pkt).subspan(24, 16)));
        auto p = UdpPacket::new_checked(l4);
        ASSERT_TRUE(p);
        auto r = UdpRepr::parse(*p, src, dst, ChecksumCaps{});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->dst_port, 5353);
        EXPECT_EQ(std::string(p->payload().begin(), p->payload().end()), "corvanta wire test\n");
        // Re-emitting gives the kernel's octets back, checksum included.
        std::vector<std::uint8_t> out(UdpRepr::buffer_len(p->payload().size()));
        r->emit(out, p->payload(), src, dst, ChecksumCaps{});
        // Passing both end iterators makes a difference in length fail too.
        EXPECT_TRUE(std::equal(out.begin(), out.end(), l4.begin(), l4.end()));
    }
}

TEST(Udp, WriterRefusesWrongBuffer) {
    std::vector<std::uint8_t> buf(12);
    const std::uint8_t payload[3] = {1, 2, 3};
    // 8 + 3 is 11, so a buffer of 12 panics. The extra parentheses keep the comma inside the
    // braces from splitting the macro's arguments.
    EXPECT_THROW((UdpRepr{1, 2}.emit(buf, payload, kSrc4, kDst4, ChecksumCaps{})), StackPanic);
}

}  // namespace
}  // namespace brindle
