/*
 * Checks the IPv4 header code and the wrapper that handles both IP versions.
 * Ipv4Packet::new_checked looks at lengths only, and Ipv4Repr::parse then judges version, checksum
 * and fragmentation, so each refusal test aims at one of the two steps. The tests mostly start
 * from a valid packet written by Ipv4Repr::emit and change single octets. After a header change
 * the checksum has to be refilled wherever a verifying parse should get past it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "stack/wire/ip_repr.hpp"
#include "stack/wire/ipv4.hpp"
#include "test_util.hpp"

namespace brindle {
namespace {

// A valid IPv4/TCP-less packet: 20-octet header, `payload` octets of 0xAB,
// `extra` octets after the total length.
std::vector<std::uint8_t> packet(std::size_t payload, std::size_t extra = 0) {
    Ipv4Repr r{Ipv4Address(192, 0, 2, 1), Ipv4Address(203, 0, 113, 7), IpProtocol::Udp, payload, 64};
    // The total length becomes 20 + payload and does not count extra. emit writes the header, and
    // the octets after it keep the 0xAB fill.
    std::vector<std::uint8_t> buf(r.wire_len() + extra, 0xAB);
    r.emit(buf, ChecksumCaps{});
    return buf;
}

// Needed after any change to the header, options included, because the checksum covers all of it.
void refill_checksum(std::vector<std::uint8_t>& b) {
    Ipv4PacketMut::new_unchecked(b).fill_checksum();
}

TEST(Ipv4, LengthChecks) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    auto set = [](std::vector<std::uint8_t> b, std::size_t at, std::uint8_t v) {
        b[at] = v;
        return b;
    };
    // Stores the total length high octet first in octets 2-3 without resizing the buffer, so the
    // two can be made to disagree.
    auto total = [](std::vector<std::uint8_t> b, std::uint16_t t) {
        b[2] = std::uint8_t(t >> 8);
        b[3] = std::uint8_t(t);
        return b;
    };
    // The low four bits of octet 0 count 4-octet words. 0x46 claims 24 octets where 20 exist; 0x47
    // claims 28, which fits the 28-octet buffer but not the total length of 24; 29 is one more
    // than the buffer holds. The checksums are stale, which does not matter, as new_checked passes
    // a bad one in ParseRefusals.
    const Case cases[] = {
        {"shorter than 20", std::vector<std::uint8_t>(19, 0x45)},
        {"empty", {}},
        {"header length beyond range", set(packet(0), 0, 0x46)},
        {"header length beyond total", total(set(packet(8), 0, 0x47), 24)},
        {"total beyond range", total(packet(8), 29)},
        {"header length below 5 words", set(packet(0), 0, 0x44)},
        {"header length 0", set(packet(0), 0, 0x40)},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(Ipv4Packet::new_checked(c.bytes)) << c.name;
    }
}

TEST(Ipv4, ExtraOctetsAfterTotalLengthAreIgnored) {
    // 40 octets whose total length says 20. Link padding looks like this, so the total length and
    // not the buffer decides what is payload.
    const auto b = packet(0, 20);
    auto p = Ipv4Packet::new_checked(b);
    ASSERT_TRUE(p);
    auto r = Ipv4Repr::parse(*p, ChecksumCaps{});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload_len, 0u);
    EXPECT_TRUE(p->payload().empty());
}

TEST(Ipv4, ParseRefusals) {
    ChecksumCaps verify;
    auto ignore = ChecksumCaps::ignored();
    struct Case {
        const char* name;
        std::uint8_t at;
        std::uint8_t value;
        bool fix_checksum;
        bool ok_verify;
        bool ok_ignore;
    };
    // Octet 6 holds three flag bits above the high five bits of the fragment offset: 0x20 is more
    // fragments, 0x40 don't fragment, 0x80 reserved, and 0x01 an offset of 256 units. Any fragment
    // is refused, while the other two flags are accepted. Only the checksum row differs between
    // the last two columns.
    const Case cases[] = {
        {"version 6", 0, 0x65, true, false, false},
        {"bad checksum", 10, 0x00, false, false, true},
        {"more fragments", 6, 0x20, true, false, false},
        {"fragment offset 1", 7, 0x01, true, false, false},
        {"offset high bits", 6, 0x01, true, false, false},
        {"don't fragment only", 6, 0x40, true, true, true},
        {"no flags", 6, 0x00, true, true, true},
        {"reserved flag", 6, 0x80, true, true, true},
    };
    for (const auto& c : cases) {
        auto b = packet(4);
        b[c.at] = c.value;
        // Octet 10 might be 0 already, so changing octet 11 as well guarantees that the stored
        // checksum is wrong.
        if (c.at == 10) b[11] ^= 0x5A;
        if (c.fix_checksum) refill_checksum(b);
        auto p = Ipv4Packet::new_checked(b);
        // All rows are sound in their lengths, so the results below come from the parse.
        ASSERT_TRUE(p) << c.name;
        EXPECT_EQ(bool(Ipv4Repr::parse(*p, verify)), c.ok_verify) << c.name;
        EXPECT_EQ(bool(Ipv4Repr::parse(*p, ignore)), c.ok_ignore) << c.name;
    }
}

TEST(Ipv4, OptionsAreSkippedAndPayloadStartsAfterThem) {
    // Header length 6 words: 4 octets of options (NOP, NOP, NOP, EOL).
    std::vector<std::uint8_t> b = packet(0);
    // The options go in before the payload is appended and the length octets are set by hand: 6
    // words of header and 24 + 2 = 26 octets in total.
    b.insert(b.begin() + 20, {0x01, 0x01, 0x01, 0x00});
    b.insert(b.end(), {0xDE, 0xAD});
    b[0] = 0x46;
    b[3] = 26;
    // Has to follow the edits above, since the sum runs over the header length that octet 0 now
    // states.
    refill_checksum(b);
    auto p = Ipv4Packet::new_checked(b);
    ASSERT_TRUE(p);
    auto r = Ipv4Repr::parse(*p, ChecksumCaps{});
    ASSERT_TRUE(r);
    // 26 - 24 = 2. Subtracting a fixed 20 would give 6 and count the options as payload.
    EXPECT_EQ(r->payload_len, 2u);
    ASSERT_EQ(p->payload().size(), 2u);
    EXPECT_EQ(p->payload()[0], 0xDE);
}

TEST(Ipv4, EmitWritesTheFixedHeader) {
    const Ipv4Repr r{Ipv4Address(192, 0, 2, 1), Ipv4Address(198, 51, 100, 2), IpProtocol::Tcp, 100, 63};
    for (auto mode : {ChecksumMode::VerifyAndFill, ChecksumMode::FillOnly, ChecksumMode::VerifyOnly, ChecksumMode::Ignore}) {
        ChecksumCaps caps;
        caps.ipv4 = mode;
        // Exactly the header, though the record announces 100 octets of payload: emit needs no
        // room for the payload. The 0xEE fill exposes any octet left unwritten.
        std::vector<std::uint8_t> buf(20, 0xEE);
        r.emit(buf, caps);
        EXPECT_EQ(buf[0], 0x45);
        EXPECT_EQ(buf[1], 0);
        EXPECT_EQ(buf[2] << 8 | buf[3], 120);
        EXPECT_EQ(buf[4] << 8 | buf[5], 0);
        // Don't fragment is set and the offset is zero.
        EXPECT_EQ(buf[6] << 8 | buf[7], 0x4000);
        EXPECT_EQ(buf[8], 63);
        EXPECT_EQ(buf[9], 6);
        if (fills(mode)) {
            // Summing a header that includes its correct checksum gives all ones, so this needs no
            // expected checksum value.
            EXPECT_EQ(checksum::internet_checksum(buf), 0xFFFF);
        } else {
            // Modes that do not fill must still clear the field.
            EXPECT_EQ(buf[10] << 8 | buf[11], 0);
        }
    }
}

TEST(Ipv4, RoundTripAndKernelHeader) {
    const auto b = packet(33);
    auto r = Ipv4Repr::parse(*Ipv4Packet::new_checked(b), ChecksumCaps{});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Ipv4Repr{Ipv4Address(192, 0, 2, 1), Ipv4Address(203, 0, 113, 7), IpProtocol::Udp, 33, 64}));

    const auto k = test::from_hex(test::kKernelIpv4TcpSyn);
    auto kp = Ipv4Packet::new_checked(k);
    ASSERT_TRUE(kp);
    auto kr = Ipv4Repr::parse(*kp, ChecksumCaps{});
    ASSERT_TRUE(kr);
    EXPECT_EQ(kr->src_addr, Ipv4Address(192, 0, 2, 1));
    EXPECT_EQ(kr->dst_addr, Ipv4Address(192, 0, 2, 2));
    EXPECT_EQ(kr->next_header, IpProtocol::Tcp);
    EXPECT_EQ(kr->payload_len, 40u);
}

TEST(IpRepr, VersionPeekAndGenericAccess) {
    // The version is the high half of the first octet. Each array ends right after its protocol
    // octet, index 9 for IPv4 and 6 for IPv6, so peek_next_header manages without a complete
    // header, and one octet less makes it fail.
    const std::uint8_t v4[] = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 6};
    const std::uint8_t v6[] = {0x60, 0, 0, 0, 0, 0, 17};
    const std::uint8_t v5[] = {0x50};
    EXPECT_EQ(*ip_version_of(v4), IpVersion::Ipv4);
    EXPECT_EQ(*ip_version_of(v6), IpVersion::Ipv6);
    EXPECT_FALSE(ip_version_of(v5));
    EXPECT_FALSE(ip_version_of({}));
    EXPECT_EQ(*peek_next_header(v4), IpProtocol::Tcp);
    EXPECT_EQ(*peek_next_header(v6), IpProtocol::Udp);
    EXPECT_FALSE(peek_next_header(std::span(v4).first(9)));
    EXPECT_FALSE(peek_next_header(std::span(v6).first(6)));

    auto r = IpRepr::make(Ipv6Address::LOOPBACK, Ipv6Address::LOOPBACK, IpProtocol::Tcp, 12, 64);
    EXPECT_TRUE(r.is_v6());
    EXPECT_EQ(r.header_len(), 40u);
    EXPECT_EQ(r.wire_len(), 52u);
    r.set_payload_len(20);
    // The length is worked out from the current payload length: 40 + 12 = 52 before the change, 40
    // + 20 = 60 after it.
    EXPECT_EQ(r.wire_len(), 60u);
    auto r4 = IpRepr::make(Ipv4Address(192, 0, 2, 1), Ipv4Address(192, 0, 2, 2), IpProtocol::Icmp, 8, 64);
    EXPECT_EQ(r4.header_len(), 20u);
    EXPECT_EQ(r4.src_addr(), IpAddress(Ipv4Address(192, 0, 2, 1)));
    // 28 octets, 20 of header and 8 of payload. The buffer must cover the payload too, or
    // new_checked would refuse the total length.
    std::vector<std::uint8_t> buf(r4.wire_len());
    r4.emit(buf, ChecksumCaps{});
    EXPECT_EQ(Ipv4Repr::parse(*Ipv4Packet::new_checked(buf), ChecksumCaps{})->payload_len, 8u);
}

}  // namespace
}  // namespace brindle
