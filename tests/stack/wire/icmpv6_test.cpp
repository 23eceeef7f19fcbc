/*
 * Checks ICMPv6 parsing and writing against kernel captures, hand-built messages and random
 * mutations, with ICMPv4 drawn in for the mutation and either-family tests. Octets pass two gates:
 * Icmpv6Packet::new_checked judges type and length, then Icmpv6Repr::parse judges checksum, code
 * and content and yields a record, which emit turns back into octets. The helpers work for
 * messages from kA to kB, because the checksum covers both addresses. A test that edits a message
 * calls refill_checksum before a verifying parse, or a stale checksum could be the reason for the
 * refusal.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>
#include <string>
#include <vector>

#include "stack/panic.hpp"
#include "stack/wire/icmp.hpp"
#include "stack/wire/icmpv6.hpp"
#include "stack/wire/ipv6.hpp"
#include "test_util.hpp"

namespace brindle {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Whole IPv6 packets the Linux kernel wrote into a TUN device
// (tools/capture_kernel_icmp.py): its echo reply to an echo request from
// 2001:db8::2 (identifier 0x1234, sequence 7), and its port unreachable for a
// UDP datagram from [2001:db8::2]:40000 to [2001:db8::1]:9.
constexpr std::string_view kKernelEchoReply =
    "60047f7b001b3a4020010db800000000000000000000000120010db800000000000000000000000281007f7312340007636f7276616e7461"
    "2069636d7020746573740a";
// 115 octets: the outer header announces 0x4b = 75, which is 8 of ICMPv6 header, 40 of quoted IPv6
// header and 27 of quoted UDP datagram (8 of header, 19 of text).
constexpr std::string_view kKernelPortUnreachable =
    "60028cb1004b3a4020010db800000000000000000000000120010db8000000000000000000000002010431d20000000060000000001b1140"
    "20010db800000000000000000000000220010db80000000000000000000000019c400009001b7673636f7276616e74612069636d7020746573"
    "740a";
// These 19 octets end both captures, so the echo reply is 8 + 19 = 27 octets of ICMPv6, the 0x1b
// in its IPv6 header.
constexpr std::string_view kPayload = "corvanta icmp test\n";

const IpAddress kA = Ipv6Address::from_segments({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
const IpAddress kB = Ipv6Address::from_segments({0x2001, 0xdb8, 0, 0, 0, 0, 0, 2});

// Drops the fixed 40-octet IPv6 header. Neither capture carries extension headers, so ICMPv6
// starts right there; a packet that had some, or one shorter than 40 octets, would not work here.
Bytes icmp_of(std::string_view hex) {
    Bytes packet = test::from_hex(hex);
    return Bytes(packet.begin() + 40, packet.end());
}

// Messages travel from kA to kB unless said otherwise (the kernel's replies
// travel from kA, its address, to kB).
WireResult<Icmpv6Repr> parse(const Bytes& bytes, ChecksumCaps caps = {}) {
    // Both gates answer with the same plain failure. A test that must know which of them refused
    // has to call new_checked itself, as ParseRefusals does.
    auto packet = Icmpv6Packet::new_checked(bytes);
    if (!packet) return WireError{};
    return Icmpv6Repr::parse(kA, kB, *packet, caps);
}

// The buffer starts out as 0xEE, so an octet that the writer skips shows up in a comparison
// instead of passing for a zero. With extra above 0 the returned vector keeps the surplus octets
// at its end, which lets a test see where writing stopped.
Bytes emit(const Icmpv6Repr& repr, ChecksumCaps caps = {}, std::size_t extra = 0) {
    Bytes out(repr.wire_len() + extra, 0xEE);
    repr.emit(kA, kB, out, caps);
    return out;
}

// Works in place and for the direction kA to kB only. It uses the unchecked view because the
// edited messages need not be well formed in other respects.
void refill_checksum(Bytes& b) { Icmpv6PacketMut::new_unchecked(b).fill_checksum(kA, kB); }

std::string text(std::span<const std::uint8_t> s) { return std::string(s.begin(), s.end()); }

TEST(Icmpv6, KernelEchoReplyRoundTrips) {
    const Bytes msg = icmp_of(kKernelEchoReply);
    auto repr = parse(msg);
    ASSERT_TRUE(repr);
    const auto* echo = repr->get<Icmpv6Repr::EchoReply>();
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(echo->ident, 0x1234);
    EXPECT_EQ(echo->seq_no, 7);
    EXPECT_EQ(text(echo->data), kPayload);
    // Octet for octet the same as the kernel's message, so this also compares our checksum with
    // the one the kernel computed.
    EXPECT_EQ(emit(*repr), msg);
    // The pseudo-header binds the checksum to the addresses.
    auto packet = Icmpv6Packet::new_checked(msg);
    // Differs from kB only in the last segment, 3 instead of 2. The message itself is untouched,
    // so the refusal can come only from the address that enters the sum.
    const IpAddress elsewhere = Ipv6Address::from_segments({0x2001, 0xdb8, 0, 0, 0, 0, 0, 3});
    EXPECT_FALSE(Icmpv6Repr::parse(kA, elsewhere, *packet, ChecksumCaps{}));
}

TEST(Icmpv6, KernelPortUnreachableRoundTrips) {
    const Bytes msg = icmp_of(kKernelPortUnreachable);
    auto repr = parse(msg);
    ASSERT_TRUE(repr);
    const auto* err = repr->get<Icmpv6Repr::DstUnreachable>();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->reason, Icmpv6DstUnreachable::PortUnreachable);
    // The quoted packet is the one that caused the error, so its addresses run the other way, from
    // kB to kA. Its length 27 is 0x1b and its hop limit 64 is 0x40 in the capture.
    EXPECT_EQ(err->header, (Ipv6Repr{kB.v6(), kA.v6(), IpProtocol::Udp, 27, 64}));
    EXPECT_EQ(err->data.size(), 27u);
    // Equality is possible because the quoted header begins 60000000: traffic class and flow label
    // are zero, and Ipv6Repr has no field that could carry other values back.
    EXPECT_EQ(emit(*repr), msg);
}

TEST(Icmpv6, PacketCheckRefusals) {
    const Bytes echo = icmp_of(kKernelEchoReply);
    struct Case {
        const char* name;
        Bytes bytes;
        bool passes;
    };
    // Zero-filled apart from the type, so code and checksum are 0. That is enough here, since
    // new_checked does not judge the checksum: the echo cut to 8 octets passes although its
    // checksum was computed over 27.
    auto typed = [](std::uint8_t type, std::size_t len) {
        Bytes b(len, 0);
        b[0] = type;
        return b;
    };
    // Cases sit on both sides of a type's minimum where possible: 7 and 8 octets for echo, 27 and
    // 28 for the listener query, 23 and 24 for the neighbor solicitation. Types 155, 200 and 0 get
    // 64 octets, so their refusal is due to the type and not to a lack of room.
    const std::vector<Case> table = {
        {"3 octets", Bytes(echo.begin(), echo.begin() + 3), false},
        {"echo of 7 octets", Bytes(echo.begin(), echo.begin() + 7), false},
        {"echo of 8 octets", Bytes(echo.begin(), echo.begin() + 8), true},
        {"RPL control (155)", typed(155, 64), false},
        {"unlisted type 200", typed(200, 64), false},
        {"type 0", typed(0, 64), false},
        {"listener query of 27 octets", typed(130, 27), false},
        {"listener query of 28 octets", typed(130, 28), true},
        {"router advertisement of 15 octets", typed(134, 15), false},
        {"neighbor solicitation of 23 octets", typed(135, 23), false},
        {"neighbor solicitation of 24 octets", typed(135, 24), true},
        {"redirect of 39 octets", typed(137, 39), false},
        {"listener report of 8 octets", typed(143, 8), true},
    };
    for (const Case& c : table) {
        EXPECT_EQ(bool(Icmpv6Packet::new_checked(c.bytes)), c.passes) << c.name;
    }
}

TEST(Icmpv6, ParseRefusals) {
    const Bytes echo = icmp_of(kKernelEchoReply);
    const Bytes unreachable = icmp_of(kKernelPortUnreachable);
    // Takes the message by value, so calls can be nested to change several octets while echo and
    // unreachable stay as captured for the next row.
    auto with = [](Bytes b, std::size_t at, std::uint8_t v) {
        b[at] = v;
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // Each row is long enough for its type and gets a valid checksum below, which leaves the code,
    // the type or the quoted header as the reason for refusal. The last row holds 8 + 39 = 47
    // octets, one short of a complete quoted IPv6 header.
    const std::vector<Case> table = {
        {"echo with code 1", with(echo, 1, 1)},
        {"packet too big with code 1", with(with(unreachable, 0, 2), 1, 1)},
        {"neighbor solicitation", with(Bytes(24, 0), 0, 135)},
        {"router solicitation", with(Bytes(8, 0), 0, 133)},
        {"neighbor advert", with(Bytes(24, 0), 0, 136)},
        {"listener query with code 1", with(with(Bytes(28, 0), 0, 130), 1, 1)},
        {"error quoting 39 octets", Bytes(unreachable.begin(), unreachable.begin() + 47)},
    };
    for (const Case& c : table) {
        Bytes b = c.bytes;
        refill_checksum(b);
        // Pins that the first gate lets the message through, so the next check is really about
        // Icmpv6Repr::parse.
        ASSERT_TRUE(Icmpv6Packet::new_checked(b)) << c.name;
        EXPECT_FALSE(parse(b)) << c.name;
    }
    // Flips one bit of the stored checksum and nothing else. The same octets are then accepted
    // once verification is turned off.
    Bytes bad = with(echo, 3, echo[3] ^ 0x80);
    EXPECT_FALSE(parse(bad));
    EXPECT_TRUE(parse(bad, ChecksumCaps::ignored()));
    // An error message quoting exactly one IPv6 header has empty data; its
    // quoted payload length is taken as it stands, unchecked.
    Bytes bare(unreachable.begin(), unreachable.begin() + 48);
    // Cutting the message changes both the summed octets and the length in the pseudo-header, so
    // the kernel's checksum no longer fits.
    refill_checksum(bare);
    auto repr = parse(bare);
    ASSERT_TRUE(repr);
    EXPECT_EQ(repr->get<Icmpv6Repr::DstUnreachable>()->header.payload_len, 27u);
    EXPECT_TRUE(repr->get<Icmpv6Repr::DstUnreachable>()->data.empty());
}

TEST(Icmpv6, ErrorMessagesRoundTripWithTheirOwnFields) {
    const Bytes quoted_data(100, 0x5A);
    const Ipv6Repr quoted{kB.v6(), kA.v6(), IpProtocol::Tcp, 100, 1};
    // Covers the error types and both echo types. Codes given as plain numbers (9, 5, 3) must
    // survive the trip like the named ones, 0xDEADBEEF needs all 32 bits of its field, and empty
    // data is allowed next to a quoted length of 100.
    const std::vector<Icmpv6Repr> table = {
        Icmpv6Repr::DstUnreachable{Icmpv6DstUnreachable::RejectRoute, quoted, quoted_data},
        Icmpv6Repr::DstUnreachable{Icmpv6DstUnreachable(9), quoted, quoted_data},
        Icmpv6Repr::PktTooBig{1280, quoted, quoted_data},
        Icmpv6Repr::TimeExceeded{Icmpv6TimeExceeded::FragReassemExceeded, quoted, quoted_data},
        Icmpv6Repr::TimeExceeded{Icmpv6TimeExceeded(5), quoted, quoted_data},
        Icmpv6Repr::ParamProblem{Icmpv6ParamProblem::UnrecognizedNxtHdr, 40, quoted, quoted_data},
        Icmpv6Repr::ParamProblem{Icmpv6ParamProblem(3), 0xDEADBEEF, quoted, {}},
        Icmpv6Repr::EchoRequest{1, 2, quoted_data},
        Icmpv6Repr::EchoReply{0xFFFF, 0, {}},
    };
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Bytes msg = emit(table[i]);
        auto back = parse(msg);
        ASSERT_TRUE(back) << i;
        // The record comparison catches a field lost or misread on the way, and the second emit
        // shows that the parsed record gives the very same octets.
        EXPECT_EQ(*back, table[i]) << i;
        EXPECT_EQ(emit(*back), msg) << i;
    }
    const Bytes unreachable = emit(table[0]);
    // Destination unreachable has no value for octets 4-7. They must be written as zeros, since
    // the buffer held 0xEE before.
    EXPECT_EQ(Bytes(unreachable.begin() + 4, unreachable.begin() + 8), Bytes(4, 0));
    const Bytes too_big = emit(table[2]);
    // The same four octets carry the MTU here, high octet first: 1280 = 0x0500.
    EXPECT_EQ(Bytes(too_big.begin() + 4, too_big.begin() + 8), (Bytes{0, 0, 0x05, 0x00}));
}

TEST(Icmpv6, ErrorMessageIsCutAt1240Octets) {
    const Bytes big(2000, 0x42);
    const Ipv6Repr quoted{kB.v6(), kA.v6(), IpProtocol::Udp, 2000, 64};
    const Icmpv6Repr repr(Icmpv6Repr::DstUnreachable{Icmpv6DstUnreachable::PortUnreachable, quoted, big});
    // 8 of ICMPv6 header + 40 of quoted header + 1192 of data. With an outer IPv6 header of 40
    // octets the packet comes to 1280, the minimum MTU of IPv6.
    EXPECT_EQ(repr.wire_len(), 1240u);
    // Even in a larger buffer the data stops after 1192 octets.
    const Bytes msg = emit(repr, ChecksumCaps::ignored(), 10);
    // Index 8 + 40 + 1191 = 1239 is the last octet of the message. Index 1240 is the first of the
    // ten surplus ones and must still hold the helper's fill.
    EXPECT_EQ(msg[8 + 40 + 1191], 0x42);
    EXPECT_EQ(msg[8 + 40 + 1192], 0xEE);
    const Bytes exact = emit(repr);
    auto back = parse(exact);
    ASSERT_TRUE(back);
    // The quoted header still says 2000 while 1192 octets follow it. The parse accepts this, as it
    // must for a message that was cut.
    EXPECT_EQ(back->get<Icmpv6Repr::DstUnreachable>()->data.size(), 1192u);
    const Icmpv6Repr small(Icmpv6Repr::DstUnreachable{Icmpv6DstUnreachable::PortUnreachable, quoted, std::span(big).first(10)});
    // Below the limit nothing is padded: 8 + 40 + 10 = 58.
    EXPECT_EQ(small.wire_len(), 58u);
}

TEST(Icmpv6, ChecksumModes) {
    const Icmpv6Repr echo(Icmpv6Repr::EchoRequest{7, 8, {}});
    // Neither mode fills. The two checksum octets must nevertheless be written as zeros, not left
    // as the buffer had them.
    for (ChecksumMode mode : {ChecksumMode::VerifyOnly, ChecksumMode::Ignore}) {
        ChecksumCaps caps;
        caps.icmpv6 = mode;
        const Bytes msg = emit(echo, caps);
        EXPECT_EQ(msg[2], 0);
        EXPECT_EQ(msg[3], 0);
    }
    ChecksumCaps fill_only;
    fill_only.icmpv6 = ChecksumMode::FillOnly;
    // The parse runs with default caps, which verify, so this passes only if FillOnly stored a
    // correct checksum.
    EXPECT_TRUE(parse(emit(echo, fill_only)));
}

TEST(Icmpv6, MldQuery) {
    Bytes sources(32);
    for (std::size_t i = 0; i < sources.size(); ++i) sources[i] = std::uint8_t(i);
    const Ipv6Address group = Ipv6Address::from_segments({0xff02, 0, 0, 0, 0, 0, 0, 0xfb});
    // Two sources at 16 octets each make up the 32 octets of the list, and they follow a 28-octet
    // header.
    const MldRepr::Query query{0x1388, group, true, 2, 125, 2, sources};
    const Icmpv6Repr repr{MldRepr(query)};
    EXPECT_EQ(repr.wire_len(), 28u + 32u);
    const Bytes msg = emit(repr);
    EXPECT_EQ(msg[0], 130);
    // One octet holds two fields: the flag set to true is bit 3 (0x08) and qrv = 2 sits in the low
    // three bits, together 0x0A.
    EXPECT_EQ(msg[24], 0x0A);
    EXPECT_EQ(msg[25], 125);
    auto back = parse(msg);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, repr);
    const auto* parsed = back->get<MldRepr>()->get<MldRepr::Query>();
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->max_resp_code, 0x1388);
    EXPECT_EQ(parsed->mcast_addr, group);
    EXPECT_EQ(parsed->num_srcs, 2);
    // Octets 6-7 are not checked on receive.
    Bytes odd = msg;
    odd[6] = 0xAB;
    // Octet 6 is part of the summed message, so without this the parse would fail on the checksum
    // and say nothing about the field.
    refill_checksum(odd);
    EXPECT_TRUE(parse(odd));

    MldRepr::Query bad_qrv = query;
    // qrv has three bits, so 7 is the largest value that fits. Writing 8 unmasked would reach into
    // the flag bit above it; the writer panics instead.
    bad_qrv.qrv = 8;
    Bytes out(28 + 32);
    try {
        Icmpv6Repr{MldRepr(bad_qrv)}.emit(kA, kB, out, ChecksumCaps{});
        FAIL() << "no exception";
    } catch (const StackPanic& e) {
        // Comparing the text proves that this check fired and not another one, such as a buffer
        // length check. Rewording the assertion breaks the test.
        EXPECT_STREQ(e.what(), "assertion failed: value < 8");
    }
}

TEST(Icmpv6, MldReports) {
    // One record of 20 octets: type 4, auxiliary length 0, source count 0 in two octets, then the
    // 16 octets of ff02::fb.
    const Bytes records = test::from_hex("04000000ff0200000000000000000000000000fb");
    const Icmpv6Repr raw{MldRepr(MldRepr::Report{1, records})};
    EXPECT_EQ(raw.wire_len(), 28u);
    const Bytes msg = emit(raw);
    EXPECT_EQ(Bytes(msg.begin(), msg.begin() + 2), (Bytes{143, 0}));
    // The record count takes octets 6-7 and the two before it are zero.
    EXPECT_EQ(Bytes(msg.begin() + 4, msg.begin() + 8), (Bytes{0, 0, 0, 1}));
    auto back = parse(msg);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, raw);

    // Written from records: 20 octets per record, same layout as the raw one.
    const MldRecordRepr rec{MldRecordType::ChangeToExclude, 0, 0,
                            Ipv6Address::from_segments({0xff02, 0, 0, 0, 0, 0, 0, 0xfb})};
    const MldRecordRepr list[] = {rec};
    const Icmpv6Repr built{MldRepr(MldRepr::ReportRecords{list})};
    EXPECT_EQ(built.wire_len(), 28u);
    // Since both forms give the same octets and those parse to the raw Report, a ReportRecords
    // value does not come back as itself. It serves for writing.
    EXPECT_EQ(emit(built), msg);

    const MldRecordRepr unicast{MldRecordType::ModeIsInclude, 0, 0, kA.v6()};
    // The bad record comes second, so the multicast check has to reach past the first, valid one.
    // Building the record and asking for its length do not panic; emit does.
    const MldRecordRepr bad_list[] = {rec, unicast};
    const Icmpv6Repr bad{MldRepr(MldRepr::ReportRecords{bad_list})};
    Bytes out(bad.wire_len());
    try {
        bad.emit(kA, kB, out, ChecksumCaps{});
        FAIL() << "no exception";
    } catch (const StackPanic& e) {
        EXPECT_STREQ(e.what(), "assertion failed: addr.is_multicast()");
    }
    // One octet too few, 27 for a message of 28, must panic rather than write a shortened report.
    Bytes short_out(built.wire_len() - 1);
    EXPECT_THROW(built.emit(kA, kB, short_out, ChecksumCaps{}), StackPanic);
}

TEST(Icmpv6, TypeDisplay) {
    struct Case {
        std::uint8_t type;
        const char* text;
        std::size_t header_len;
    };
    const std::vector<Case> table = {
        {1, "destination unreachable", 8},  {2, "packet too big", 8},
        {3, "time exceeded", 8},            {4, "parameter problem", 8},
        {128, "echo request", 8},           {129, "echo reply", 8},
        {130, "multicast listener query", 28}, {133, "router solicitation", 8},
        {134, "router advertisement", 16},  {135, "neighbor solicitation", 24},
        {136, "neighbor advert", 24},       {137, "redirect", 40},
        {143, "multicast listener report", 8}, {155, "RPL control message", 4},
        {200, "200", 4},                    {0, "0", 4},
    };
    for (const Case& c : table) {
        // A type without a name prints as its decimal number, as 200 and 0 show.
        EXPECT_EQ(fmt::format("{}", Icmpv6Message(c.type)), c.text);
        // The length 4 for types 155, 200 and 0 does not mean that such messages are accepted:
        // new_checked refuses them at any of the lengths tried above.
        EXPECT_EQ(icmpv6_header_len(Icmpv6Message(c.type)), c.header_len) << c.text;
    }
}

// Every prefix and random mutations of the captured messages, both families:
// whatever parses (checksums ignored) writes back into wire_len() octets and
// parses again to the same record. Under ASan this also shows that neither
// side touches octets outside its range.
TEST(Icmp, TruncatedAndMutatedMessagesRoundTrip) {
    const Bytes v4_packets[] = {test::from_hex("4500002f015000004001f57ac0000201c000020200005c3e12340007636f7276616e74612069"
                                               "636d7020746573740a"),
                                test::from_hex("45c0004b015100004001f49dc0000201c00002020303cf11000000004500002f000040004011"
                                               "b6bac0000202c00002019c400009001b0000636f7276616e74612069636d7020746573740a")};
    // Both IPv4 headers begin with 0x45, five words, so ICMPv4 starts at octet 20.
    const Bytes seeds_v4[] = {Bytes(v4_packets[0].begin() + 20, v4_packets[0].end()),
                              Bytes(v4_packets[1].begin() + 20, v4_packets[1].end())};
    const Bytes seeds_v6[] = {icmp_of(kKernelEchoReply), icmp_of(kKernelPortUnreachable)};
    // A random change nearly always breaks the checksum. With verification on, few mutations would
    // get as far as the code behind it.
    const ChecksumCaps ignore = ChecksumCaps::ignored();
    // A refusal ends the check without failure, as most damaged input may be refused. The ASSERT
    // leaves only this lambda, so the loops below go on with the next input.
    auto check_v4 = [&](const Bytes& b) {
        auto packet = Icmpv4Packet::new_checked(b);
        if (!packet) return;
        auto repr = Icmpv4Repr::parse(*packet, ignore);
        if (!repr) return;
        Bytes out(repr->wire_len());
        repr->emit(out, ignore);
        auto again = Icmpv4Repr::parse(*Icmpv4Packet::new_checked(out), ignore);
        ASSERT_TRUE(again);
        // Records are compared, not octets: a mutated message can differ in octets that the parse
        // ignores, and those are not reproduced.
        EXPECT_EQ(*again, *repr);
    };
    auto check_v6 = [&](const Bytes& b) {
        auto packet = Icmpv6Packet::new_checked(b);
        if (!packet) return;
        auto repr = Icmpv6Repr::parse(kA, kB, *packet, ignore);
        if (!repr) return;
        Bytes out(repr->wire_len());
        repr->emit(kA, kB, out, ignore);
        auto again = Icmpv6Repr::parse(kA, kB, *Icmpv6Packet::new_checked(out), ignore);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *repr);
    };
    // The fixed seed makes the sequence of mutations repeat, so a failure can be reproduced.
    std::mt19937 rng(99);
    for (int family = 4; family <= 6; family += 2) {
        for (const Bytes& seed : family == 4 ? std::span<const Bytes>(seeds_v4) : std::span<const Bytes>(seeds_v6)) {
            // Runs from the empty message up to and including the whole one.
            for (std::size_t n = 0; n <= seed.size(); ++n) {
                // A copy of exactly n octets, so ASan sees any read past it.
                const Bytes cut(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(n));
                family == 4 ? check_v4(cut) : check_v6(cut);
            }
            for (int i = 0; i < 2000; ++i) {
                // Starts from the intact seed each time, so damage does not pile up over the 2000
                // rounds.
                Bytes b = seed;
                // One to four writes. They may hit the same position or store the value already
                // there, so some rounds change less.
                const int flips = std::uniform_int_distribution<int>(1, 4)(rng);
                for (int f = 0; f < flips; ++f) {
                    b[std::uniform_int_distribution<std::size_t>(0, b.size() - 1)(rng)] =
                        std::uint8_t(std::uniform_int_distribution<int>(0, 255)(rng));
                }
                // Some of them become other known types with a valid header length.
                if (i % 4 == 0) b[0] = family == 4 ? std::uint8_t(i % 16) : std::uint8_t(128 + i % 16);
                family == 4 ? check_v4(b) : check_v6(b);
            }
        }
    }
}

TEST(Icmp, EitherFamily) {
    const Bytes data = {1, 2, 3};
    const IcmpRepr v4(Icmpv4Repr(Icmpv4Repr::EchoRequest{1, 2, data}));
    const IcmpRepr v6(Icmpv6Repr(Icmpv6Repr::EchoRequest{1, 2, data}));
    EXPECT_TRUE(v4.is_v4());
    EXPECT_TRUE(v6.is_v6());
    EXPECT_EQ(v4.wire_len(), 11u);
    EXPECT_EQ(v6.wire_len(), 11u);
    // Identifier, sequence number, data and length (8 + 3) all agree, so only the family can make
    // the two unequal.
    EXPECT_FALSE(v4 == v6);
}

}  // namespace
}  // namespace brindle
