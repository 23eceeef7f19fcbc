/*
 * Exercises reading and writing of ICMPv4 messages, mostly by parsing octets and requiring that
 * emitting the record gives the same octets back. Reading takes two steps: new_checked looks at
 * the length, then Icmpv4Repr::parse judges the checksum, type, code and any quoted IPv4 header.
 * The payload in a parsed record is a range of the message buffer, so the buffer has to outlive
 * the record. ChecksumCaps decides whether sums are verified on reading and filled on writing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stack/panic.hpp"
#include "stack/wire/icmpv4.hpp"
#include "stack/wire/ipv4.hpp"
#include "test_util.hpp"

namespace brindle {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Whole IPv4 packets the Linux kernel wrote into a TUN device
// (tools/capture_kernel_icmp.py): its echo reply to an echo request from
// 192.0.2.2 (identifier 0x1234, sequence 7), and its port unreachable for a
// UDP datagram from 192.0.2.2:40000 to 192.0.2.1:9, quoting the whole datagram.
constexpr std::string_view kKernelEchoReply =
    "4500002f015000004001f57ac0000201c000020200005c3e12340007636f7276616e74612069636d7020746573740a";
constexpr std::string_view kKernelPortUnreachable =
    "45c0004b015100004001f49dc0000201c00002020303cf11000000004500002f000040004011b6bac0000202c00002019c40000900"
    "1b0000636f7276616e74612069636d7020746573740a";
constexpr std::string_view kPayload = "corvanta icmp test\n";

// The ICMP message of a captured packet (after its 20-octet IPv4 header).
Bytes icmp_of(std::string_view hex) {
    Bytes packet = test::from_hex(hex);
    return Bytes(packet.begin() + 20, packet.end());
}

// Folds both reading steps into one failure, so a test that cares which step refused calls
// new_checked itself. The record may point into `bytes`; pass a named buffer, because a temporary
// would leave the record dangling.
WireResult<Icmpv4Repr> parse(const Bytes& bytes, ChecksumCaps caps = {}) {
    auto packet = Icmpv4Packet::new_checked(bytes);
    if (!packet) return WireError{};
    return Icmpv4Repr::parse(*packet, caps);
}

Bytes emit(const Icmpv4Repr& repr, ChecksumCaps caps = {}) {
    // The 0xEE fill exposes any octet the writer forgets to set, such as an unused field that
    // should be zero.
    Bytes out(repr.wire_len(), 0xEE);
    repr.emit(out, caps);
    return out;
}

std::string text(std::span<const std::uint8_t> s) { return std::string(s.begin(), s.end()); }

// Call this after editing a message. Otherwise parse would refuse it for its stale checksum, and
// the rule under test would never be reached.
void refill_checksum(Bytes& b) { Icmpv4PacketMut::new_unchecked(b).fill_checksum(); }

TEST(Icmpv4, KernelEchoReplyRoundTrips) {
    const Bytes msg = icmp_of(kKernelEchoReply);
    auto repr = parse(msg);
    ASSERT_TRUE(repr);
    const auto* echo = repr->get<Icmpv4Repr::EchoReply>();
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(echo->ident, 0x1234);
    EXPECT_EQ(echo->seq_no, 7);
    EXPECT_EQ(text(echo->data), kPayload);
    EXPECT_EQ(echo->data.data(), msg.data() + 8);  // a range of the packet, not a copy
    EXPECT_EQ(repr->wire_len(), msg.size());
    EXPECT_EQ(emit(*repr), msg);
}

TEST(Icmpv4, KernelPortUnreachableRoundTrips) {
    const Bytes msg = icmp_of(kKernelPortUnreachable);
    auto repr = parse(msg);
    ASSERT_TRUE(repr);
    const auto* err = repr->get<Icmpv4Repr::DstUnreachable>();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->reason, Icmpv4DstUnreachable::PortUnreachable);
    // The length 27 is the quoted total length, 47, less the 20-octet header.
    EXPECT_EQ(err->header, (Ipv4Repr{Ipv4Address(192, 0, 2, 2), Ipv4Address(192, 0, 2, 1), IpProtocol::Udp, 27, 64}));
    EXPECT_EQ(err->data.size(), 27u);  // UDP header and payload
    // The kernel quoted a header exactly as our IPv4 writer produces it, so
    // writing the record back gives the kernel's octets, checksums included.
    EXPECT_EQ(emit(*repr), msg);
}

TEST(Icmpv4, RefusedMessages) {
    const Bytes echo = icmp_of(kKernelEchoReply);
    const Bytes unreachable = icmp_of(kKernelPortUnreachable);
    struct Case {
        const char* name;
        Bytes bytes;
        bool fix_checksum;
    };
    // Takes the message by value, so each table row edits its own copy and the captured octets
    // stay intact.
    auto with = [](Bytes b, std::size_t at, std::uint8_t v) {
        b[at] = v;
        return b;
    };
    auto first = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + long(n)); };
    // A destination unreachable quoting `quote` (already a full IPv4 header + data).
    auto quoting = [&](Bytes quote) {
        // The first 8 octets are the ICMP header of the captured message. Its checksum no longer
        // matches once another quote follows, hence the refill flag in the table.
        Bytes b = first(unreachable, 8);
        b.insert(b.end(), quote.begin(), quote.end());
        return b;
    };
    const Bytes quote = Bytes(unreachable.begin() + 8, unreachable.end());  // 20 + 27 octets, total length 47
    // In the quoted header, octet 0 holds the version and header length, and octet 3 the low half
    // of the total length. 0x48 claims eight words, 32 octets, where only 28 are quoted. A total
    // length of 27 leaves 7 octets after the header, one short of the 8 required. The wrong
    // checksum row must not be refilled, as that would repair it.
    const std::vector<Case> table = {
        {"echo with code 1", with(echo, 1, 1), true},
        {"wrong checksum", with(echo, 2, echo[2] ^ 0x01), false},
        {"redirect (type 5)", with(echo, 0, 5), true},
        {"timestamp (type 13)", with(echo, 0, 13), true},
        {"parameter problem (type 12)", with(echo, 0, 12), true},
        {"quote shorter than 20 octets", quoting(first(quote, 19)), true},
        {"quoted header length beyond the quote", quoting(with(with(first(quote, 28), 0, 0x48), 3, 28)), true},
        {"quoted total length below the header length", quoting(with(quote, 3, 19)), true},
        {"quoted total length beyond the quote", quoting(first(quote, 46)), true},
        {"fewer than 8 octets after the quoted header", quoting(with(first(quote, 27), 3, 27)), true},
        {"time exceeded quoting too little", with(quoting(with(first(quote, 27), 3, 27)), 0, 11), true},
    };
    for (const Case& c : table) {
        Bytes b = c.bytes;
        if (c.fix_checksum) refill_checksum(b);
        // The length check has to accept every row, which proves that the refusal on the next line
        // comes from parse.
        EXPECT_TRUE(Icmpv4Packet::new_checked(b)) << c.name;
        EXPECT_FALSE(parse(b)) << c.name;
    }
    // A wrong checksum only matters while the ICMPv4 mode verifies.
    const Bytes bad = with(echo, 2, echo[2] ^ 0x01);
    ChecksumCaps fill_only;
    fill_only.icmpv4 = ChecksumMode::FillOnly;
    EXPECT_TRUE(parse(bad, fill_only));
    EXPECT_TRUE(parse(bad, ChecksumCaps::ignored()));
}

TEST(Icmpv4, TruncatedMessages) {
    const Bytes echo = icmp_of(kKernelEchoReply);
    // Eight octets are the fixed ICMP header; a message of exactly that size is accepted, with
    // nothing after the header.
    for (std::size_t n = 0; n < 8; ++n) {
        EXPECT_FALSE(Icmpv4Packet::new_checked(std::span(echo).first(n))) << n;
    }
    EXPECT_TRUE(Icmpv4Packet::new_checked(std::span(echo).first(8)));
    // Every cut of the error message shortens the quote below its total length.
    const Bytes unreachable = icmp_of(kKernelPortUnreachable);
    // Starts at 8 because shorter cuts already fail in new_checked. The quotes left are 0 to 46
    // octets long against a stated total of 47.
    for (std::size_t n = 8; n < unreachable.size(); ++n) {
        Bytes b(unreachable.begin(), unreachable.begin() + long(n));
        refill_checksum(b);
        EXPECT_FALSE(parse(b)) << n;
    }
}

TEST(Icmpv4, QuotedWholeDatagramOf28OctetsGives8OctetsOfData) {
    Bytes quote(28, 0x11);
    // Payload length 8 makes the quoted total 28, exactly the size of the quote. This is the
    // smallest quote accepted; the table in RefusedMessages shows 27 being refused.
    const Ipv4Repr inner{Ipv4Address(198, 51, 100, 7), Ipv4Address(203, 0, 113, 9), IpProtocol::Tcp, 8, 3};
    inner.emit(quote, ChecksumCaps{});
    const Icmpv4Repr sent(Icmpv4Repr::TimeExceeded{Icmpv4TimeExceeded::TtlExpired, inner, std::span(quote).subspan(20)});
    const Bytes msg = emit(sent);
    ASSERT_EQ(msg.size(), 36u);
    auto repr = parse(msg);
    ASSERT_TRUE(repr);
    const auto* err = repr->get<Icmpv4Repr::TimeExceeded>();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->data.size(), 8u);
    EXPECT_EQ(err->header, inner);
    // The data of `sent` lies in `quote` and the parsed data in `msg`, so equality has to compare
    // the octets and not the pointers.
    EXPECT_EQ(*repr, sent);
}

TEST(Icmpv4, UnknownCodesAreWrittenBackUnchanged) {
    Bytes msg = icmp_of(kKernelPortUnreachable);
    // Unlike an unsupported type, an unfamiliar code in an error message is no reason to refuse
    // it. The record carries the raw value, so emit can write the same octet again.
    for (std::uint8_t code : {std::uint8_t(13), std::uint8_t(16), std::uint8_t(200)}) {
        msg[1] = code;
        refill_checksum(msg);
        auto repr = parse(msg);
        ASSERT_TRUE(repr) << int(code);
        EXPECT_EQ(emit(*repr), msg) << int(code);
    }
    // Both error types share the layout of header plus quote, so changing type, code and checksum
    // is enough to turn one into the other.
    msg[0] = 11;  // time exceeded
    msg[1] = 7;
    refill_checksum(msg);
    auto repr = parse(msg);
    ASSERT_TRUE(repr);
    // Parsing can succeed with a reason that has no name, so code that switches on the reason
    // needs a default branch.
    EXPECT_FALSE(is_known(repr->get<Icmpv4Repr::TimeExceeded>()->reason));
    EXPECT_EQ(emit(*repr), msg);
}

TEST(Icmpv4, WriterFieldsAndChecksumModes) {
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The payload length of 100 describes the original datagram, of which only 9 octets are
    // quoted. The writer therefore states a total of 20 + 100 = 120 while wire_len() counts 8 + 20
    // + 9 = 37. parse would refuse such a message, as its quoted total runs past the quote.
    const Ipv4Repr quoted{Ipv4Address(192, 0, 2, 9), Ipv4Address(203, 0, 113, 1), IpProtocol(47), 100, 64};
    const Icmpv4Repr unreachable(Icmpv4Repr::DstUnreachable{Icmpv4DstUnreachable::ProtoUnreachable, quoted, data});
    EXPECT_EQ(unreachable.wire_len(), 8u + 20u + 9u);
    const Bytes out = emit(unreachable);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 8), Bytes(4, 0));  // unused field zero
    EXPECT_EQ(out[8], 0x45);
    EXPECT_EQ(out[8 + 3], 120);  // the quoted header keeps the offending datagram's length
    EXPECT_EQ(Bytes(out.end() - 9, out.end()), data);
    // The quoted header carries a checksum of its own, separate from the ICMP one, so it is
    // verified on a slice that starts at that header.
    EXPECT_TRUE(Ipv4Packet::new_unchecked(std::span(out).subspan(8)).verify_checksum());

    const Icmpv4Repr request(Icmpv4Repr::EchoRequest{0xBEEF, 0x0102, data});
    const Bytes req = emit(request);
    // Octets 2 and 3 are compared with themselves to leave the checksum out here; the sum on the
    // next line covers them. Identifier and sequence number go out high octet first.
    EXPECT_EQ(Bytes(req.begin(), req.begin() + 8), (Bytes{8, 0, req[2], req[3], 0xBE, 0xEF, 0x01, 0x02}));
    EXPECT_EQ(checksum::internet_checksum(req), 0xFFFF);

    // Neither mode fills checksums. The zeros show that the writer clears the fields, since the
    // buffer started out as 0xEE.
    for (ChecksumMode mode : {ChecksumMode::VerifyOnly, ChecksumMode::Ignore}) {
        ChecksumCaps caps;
        caps.icmpv4 = mode;
        caps.ipv4 = mode;
        const Bytes plain = emit(unreachable, caps);
        EXPECT_EQ(plain[2], 0);
        EXPECT_EQ(plain[3], 0);
        EXPECT_EQ(plain[8 + 10], 0);  // the quoted header's own checksum follows the IPv4 mode
        EXPECT_EQ(plain[8 + 11], 0);
    }
    // Filling does not depend on verifying: a mode that skips the check on input still writes a
    // correct sum.
    ChecksumCaps fill_only;
    fill_only.icmpv4 = ChecksumMode::FillOnly;
    EXPECT_EQ(checksum::internet_checksum(emit(request, fill_only)), 0xFFFF);
}

TEST(Icmpv4, TooSmallBufferIsACallerError) {
    const Ipv4Repr quoted{Ipv4Address(192, 0, 2, 9), Ipv4Address(203, 0, 113, 1), IpProtocol::Udp, 0, 64};
    const Icmpv4Repr err(Icmpv4Repr::DstUnreachable{Icmpv4DstUnreachable::PortUnreachable, quoted, {}});
    // One octet short of the 8-octet ICMP header plus the 20-octet quoted header. The data is
    // empty, so 28 would be enough.
    Bytes small(27);
    EXPECT_THROW(err.emit(small, ChecksumCaps{}), StackPanic);
    // One octet short of the bare header that an empty echo reply needs.
    Bytes tiny(7);
    EXPECT_THROW(Icmpv4Repr(Icmpv4Repr::EchoReply{}).emit(tiny, ChecksumCaps{}), StackPanic);
}

}  // namespace
}  // namespace brindle
