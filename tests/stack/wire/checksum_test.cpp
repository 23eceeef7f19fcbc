/*
 * Checks the one's-complement sum that IPv4, ICMP, TCP and UDP share. internet_checksum returns
 * the folded sum without the final complement, so data that includes its own correct checksum sums
 * to 0xFFFF. Fixed values and a plain word loop test the sum itself; captured packets then test it
 * joined with the pseudo-header sum through combine().
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "stack/panic.hpp"
#include "stack/wire/checksum.hpp"
#include "stack/wire/ipv4.hpp"
#include "test_util.hpp"

namespace brindle {
namespace {

// Word-at-a-time sum straight from RFC 1071, the reference for the blocked one.
std::uint16_t naive_sum(std::span<const std::uint8_t> d) {
    // 32 bits hold 65537 words of 0xFFFF without wrapping, far more than the roughly 2000 octets
    // summed here, so folding can wait until the end.
    std::uint32_t acc = 0;
    // Written as i + 1 < size() because size() - 1 would wrap to a huge value for an empty span.
    for (std::size_t i = 0; i + 1 < d.size(); i += 2) acc += std::uint32_t(d[i]) << 8 | d[i + 1];
    // An odd last octet is the high half of a word padded with zero: 12 34 56 sums as 0x1234 +
    // 0x5600.
    if (d.size() % 2) acc += std::uint32_t(d.back()) << 8;
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    return std::uint16_t(acc);
}

TEST(InternetChecksum, KnownSums) {
    const std::uint8_t rfc1071[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(checksum::internet_checksum(rfc1071), 0xddf2);
    const std::uint8_t odd[] = {0x12, 0x34, 0x56};
    EXPECT_EQ(checksum::internet_checksum(odd), 0x1234 + 0x5600);
    EXPECT_EQ(checksum::internet_checksum({}), 0);
    const std::vector<std::uint8_t> ones(64, 0xFF);
    EXPECT_EQ(checksum::internet_checksum(ones), 0xFFFF);
    // 0xFFFF + 0x0001 is 0x10000; the carry is added back at the bottom, which leaves 1.
    EXPECT_EQ(checksum::combine({0xFFFF, 0x0001}), 0x0001);
    EXPECT_EQ(checksum::combine({0x8000, 0x8000}), 0x0001);
}

TEST(InternetChecksum, BlockedSumMatchesWordSumAtEveryLengthAndOffset) {
    std::mt19937 rng(7);
    std::vector<std::uint8_t> buf(2100);
    for (auto& b : buf) b = std::uint8_t(rng());
    // Starts 0 to 8 pass through every alignment within an 8-octet word, and the short lengths
    // leave tails of every size. The longest slice ends at 8 + 2008 = 2016, inside the 2100-octet
    // buffer.
    for (std::size_t off = 0; off < 9; ++off) {
        for (std::size_t len = 0; len < 200; ++len) {
            auto s = std::span<const std::uint8_t>(buf).subspan(off, len);
            ASSERT_EQ(checksum::internet_checksum(s), naive_sum(s)) << off << "/" << len;
        }
        auto s = std::span<const std::uint8_t>(buf).subspan(off, 2000 + off);
        ASSERT_EQ(checksum::internet_checksum(s), naive_sum(s));
    }
}

TEST(InternetChecksum, KernelPacketsVerify) {
    for (auto hex : {test::kKernelIpv4TcpSyn, test::kKernelIpv4Udp}) {
        const auto pkt = test::from_hex(hex);
        const auto v4 = std::span<const std::uint8_t>(pkt);
        EXPECT_EQ(checksum::internet_checksum(v4.first(20)), 0xFFFF);
        // These offsets hold for an IPv4 header without options: protocol at 9, source at 12,
        // destination at 16, payload from 20.
        const IpAddress src = Ipv4Address::from_bytes(v4.subspan(12, 4));
        const IpAddress dst = Ipv4Address::from_bytes(v4.subspan(16, 4));
        const auto l4 = v4.subspan(20);
        EXPECT_EQ(checksum::combine({checksum::pseudo_header_sum(src, dst, IpProtocol(pkt[9]), std::uint32_t(l4.size())),
                                     checksum::internet_checksum(l4)}),
                  0xFFFF);
    }
    for (auto hex : {test::kKernelIpv6TcpSyn, test::kKernelIpv6Udp}) {
        const auto pkt = test::from_hex(hex);
        const auto v6 = std::span<const std::uint8_t>(pkt);
        // In IPv6 the next header is at 6, the addresses at 8 and 24, and the payload starts at 40
        // if no extension headers come between. There is no header checksum to test.
        const IpAddress src = Ipv6Address::from_bytes(v6.subspan(8, 16));
        const IpAddress dst = Ipv6Address::from_bytes(v6.subspan(24, 16));
        const auto l4 = v6.subspan(40);
        EXPECT_EQ(checksum::combine({checksum::pseudo_header_sum(src, dst, IpProtocol(pkt[6]), std::uint32_t(l4.size())),
                                     checksum::internet_checksum(l4)}),
                  0xFFFF);
    }
}

TEST(PseudoHeader, SumsAddressesProtocolAndLength) {
    // 192.0.2.1 -> 198.51.100.2, TCP, 20 octets: c000+0201+c633+6402+0006+0014.
    const std::uint32_t expect = 0xc000 + 0x0201 + 0xc633 + 0x6402 + 6 + 20;
    // The words add up to 0x1EC50, and one fold gives 0xEC50 + 1 = 0xEC51.
    EXPECT_EQ(checksum::pseudo_header_sum(Ipv4Address(192, 0, 2, 1), Ipv4Address(198, 51, 100, 2), IpProtocol::Tcp, 20),
              std::uint16_t((expect & 0xFFFF) + (expect >> 16)));
    // The length counts modulo 65536.
    EXPECT_EQ(checksum::pseudo_header_sum(Ipv4Address(), Ipv4Address(), IpProtocol::Udp, 0x10008), 17 + 8);
    EXPECT_THROW(checksum::pseudo_header_sum(Ipv4Address(), Ipv6Address(), IpProtocol::Udp, 8), StackPanic);
}

TEST(ChecksumMode, VerifyAndFillBits) {
    EXPECT_TRUE(verifies(ChecksumMode::VerifyAndFill) && fills(ChecksumMode::VerifyAndFill));
    EXPECT_TRUE(verifies(ChecksumMode::VerifyOnly) && !fills(ChecksumMode::VerifyOnly));
    EXPECT_TRUE(!verifies(ChecksumMode::FillOnly) && fills(ChecksumMode::FillOnly));
    EXPECT_TRUE(!verifies(ChecksumMode::Ignore) && !fills(ChecksumMode::Ignore));
}

}  // namespace
}  // namespace brindle
