/*
 * Builds TCP segments as octet vectors, parses them back and compares the fields, so reader and
 * writer check each other. Hand-made segments start from a written base header, gain options and
 * payload, and get their length, flags and checksum last. Parsing takes two steps: a length check
 * yields a packet view, then a record is read from it against a fixed address pair. Kernel-written
 * packets add input that the writer under test did not make. Further cases drive the option codec
 * alone and payloads that share the output buffer.
 */
#include <gtest/gtest.h>

#include <vector>

#include "stack/panic.hpp"
#include "stack/wire/tcp.hpp"
#include "test_util.hpp"

namespace brindle {
namespace {

const IpAddress kSrc = Ipv4Address(192, 0, 2, 1);
const IpAddress kDst = Ipv4Address(203, 0, 113, 7);

TcpRepr base_repr() {
    TcpRepr r;
    r.src_port = 49152;
    r.dst_port = 443;
    r.seq_number = SeqNumber::from_u32(1000);
    r.window_len = 64240;
    return r;
}

// The buffer gets exactly buffer_len() octets because the writer panics on any other size. Default
// checksum settings make it fill in the checksum.
std::vector<std::uint8_t> emit(const TcpRepr& r, const IpAddress& src = kSrc, const IpAddress& dst = kDst) {
    std::vector<std::uint8_t> buf(r.buffer_len());
    r.emit(buf, src, dst, ChecksumCaps{});
    return buf;
}

// A 20-octet header followed by `options` (padded to a word), flags and a
// correct checksum.
std::vector<std::uint8_t> segment(std::uint8_t flags, std::vector<std::uint8_t> options = {},
                                  std::vector<std::uint8_t> payload = {}) {
    while (options.size() % 4) options.push_back(0);
    // The base record has no options or payload, so this is a bare 20-octet header to append to.
    std::vector<std::uint8_t> b = emit(base_repr());
    b.insert(b.end(), options.begin(), options.end());
    b.insert(b.end(), payload.begin(), payload.end());
    // The view is taken only after the inserts, since growing the vector may move its storage and
    // leave an earlier view dangling.
    auto p = TcpPacketMut::new_unchecked(b);
    p.set_header_len(20 + options.size());
    p.set_flags(flags);
    // The checksum field is part of the summed octets, so it must be 0 while the sum is taken. The
    // value stored is the complement of pseudo-header plus segment, and it comes last because it
    // covers the length and flags set above.
    p.set_checksum(0);
    p.set_checksum(std::uint16_t(~checksum::combine({checksum::pseudo_header_sum(kSrc, kDst, IpProtocol::Tcp, std::uint32_t(b.size())),
                                                     checksum::internet_checksum(b)})));
    return b;
}

// A failed length check and a failed record parse both come back as an empty result, so a test
// cannot tell them apart here. The record's payload is a view: a caller that reads it must keep
// `b` alive, while calls on a temporary segment look only at the other fields.
WireResult<TcpRepr> parse(const std::vector<std::uint8_t>& b, const ChecksumCaps& caps = ChecksumCaps{}) {
    auto p = TcpPacket::new_checked(b);
    if (!p) return WireError{};
    return TcpRepr::parse(*p, kSrc, kDst, caps);
}

TEST(TcpPacket, LengthChecks) {
    auto ok = segment(tcp_flags::ACK);
    EXPECT_TRUE(TcpPacket::new_checked(ok));
    EXPECT_FALSE(TcpPacket::new_checked(std::span(ok).first(19)));
    auto off4 = ok;
    // The high nibble of octet 12 is the header length in 32-bit words. 4 gives 16 octets, below
    // the 20-octet minimum.
    off4[12] = 0x40;
    EXPECT_FALSE(TcpPacket::new_checked(off4));
    auto off15 = ok;
    off15.resize(40);
    // 15 words are 60 octets: more than the 40 present here, but an exact fit after the resize to
    // 60.
    off15[12] = 0xF0;
    EXPECT_FALSE(TcpPacket::new_checked(off15));
    off15.resize(60);
    EXPECT_TRUE(TcpPacket::new_checked(off15));
}

TEST(TcpRepr, PortsAndChecksum) {
    auto zero_src = segment(tcp_flags::ACK);
    // Zeroing the port also spoils the checksum, so parsing ignores checksums and the refusal can
    // only come from the port.
    zero_src[0] = zero_src[1] = 0;
    EXPECT_FALSE(parse(zero_src, ChecksumCaps::ignored()));
    auto zero_dst = segment(tcp_flags::ACK);
    zero_dst[2] = zero_dst[3] = 0;
    EXPECT_FALSE(parse(zero_dst, ChecksumCaps::ignored()));

    auto bad = segment(tcp_flags::ACK, {}, {1, 2, 3});
    // One flipped payload bit leaves every header field valid, so only checksum verification can
    // notice it.
    bad.back() ^= 0x10;
    EXPECT_FALSE(parse(bad));
    EXPECT_TRUE(parse(bad, ChecksumCaps::ignored()));
}

TEST(TcpRepr, FlagsToControl) {
    using namespace tcp_flags;
    struct Case {
        std::uint8_t flags;
        bool ok;
        TcpControl control;
        bool has_ack;
    };
    // At most one of SYN, FIN and RST may be set, with or without ACK. PSH becomes the control
    // only when none of those three is there: PSH|ACK gives Psh, but SYN|PSH gives Syn. URG, ECE
    // and CWR do not affect the result.
    const Case cases[] = {
        {SYN | FIN, false, {}, false},
        {SYN | RST, false, {}, false},
        {FIN | RST, false, {}, false},
        {SYN | FIN | ACK, false, {}, false},
        {SYN | PSH, true, TcpControl::Syn, false},
        {RST | PSH, true, TcpControl::Rst, false},
        {FIN | PSH | ACK, true, TcpControl::Fin, true},
        {ACK, true, TcpControl::None, true},
        {PSH | ACK, true, TcpControl::Psh, true},
        {0, true, TcpControl::None, false},
        {ACK | URG | ECE | CWR, true, TcpControl::None, true},
        {SYN | ACK, true, TcpControl::Syn, true},
    };
    for (const auto& c : cases) {
        auto r = parse(segment(c.flags));
        // The flags are printed as a number so that a failure names its row in the table.
        ASSERT_EQ(bool(r), c.ok) << int(c.flags);
        if (!c.ok) continue;
        EXPECT_EQ(r->control, c.control) << int(c.flags);
        EXPECT_EQ(r->ack_number.has_value(), c.has_ack) << int(c.flags);
    }
}

TEST(TcpRepr, OptionCases) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> options;
        bool ok;
    };
    // An option's length counts its kind and length octets, so 0 and 1 are refused for any kind
    // that has a length. SACK needs 2 + 8n octets with at least one block: 11 leaves 9 octets, and
    // 2 leaves none. In the lone-kind row three one-octet NOPs fill the word, which puts kind 30
    // last with no room for a length. Kind 0 ends the list, so the malformed option after it is
    // not looked at.
    const Case cases[] = {
        {"mss length 3", {2, 3, 5}, false},
        {"mss length 4", {2, 4, 5, 0xb4}, true},
        {"window scale length 4", {3, 4, 1, 0}, false},
        {"sack permitted length 3", {4, 3, 0}, false},
        {"sack length 11", {5, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"sack length 2", {5, 2}, false},
        {"option length 1", {30, 1, 0, 0}, false},
        {"option length 0", {30, 0, 0, 0}, false},
        {"length beyond area", {30, 6, 0, 0}, false},
        {"lone kind octet", {1, 1, 1, 30}, false},
        {"unknown skipped", {30, 4, 9, 9}, true},
        {"timestamp length 9 is unknown", {8, 9, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1}, true},
        {"garbage after end of list", {0, 30, 1, 0xFF}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bool(parse(segment(tcp_flags::SYN, c.options))), c.ok) << c.name;
    }
    // Unlike the other known kinds, a timestamp of the wrong length does not fail the segment; it
    // is skipped and the field stays empty. The three trailing NOPs bring 9 octets to 12.
    auto ts9 = parse(segment(tcp_flags::SYN, {8, 9, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1}));
    ASSERT_TRUE(ts9);
    EXPECT_FALSE(ts9->timestamp);
}

TEST(TcpRepr, SackBlocks) {
    auto blocks = [](int n) {
        // Two NOPs come before the option, whose length is 2 + 8n. Block i runs from 10i + 1 to
        // 10i + 5, so block 2 is 21 to 25.
        std::vector<std::uint8_t> o = {1, 1, 5, std::uint8_t(2 + 8 * n)};
        for (int i = 0; i < n; ++i) {
            for (int v : {0, 0, 0, 10 * i + 1, 0, 0, 0, 10 * i + 5}) o.push_back(std::uint8_t(v));
        }
        return o;
    };
    {
        // The capture has to exist before the parse, or the record would be missed.
        test::CaptureLog log("brindle::wire::tcp");
        // Four blocks take 2 + 34 = 36 octets, which fits the 40 octets of options a header can
        // hold. The record has only three slots, so the fourth block is dropped.
        auto r = parse(segment(tcp_flags::ACK, blocks(4)));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->sack_ranges[0], (SackBlock{1, 5}));
        EXPECT_EQ(r->sack_ranges[2], (SackBlock{21, 25}));
        EXPECT_EQ(log.text(), "sACK with >3 blocks, truncating to 3\n");
    }
    auto two = parse(segment(tcp_flags::ACK, blocks(2)));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->sack_ranges[1], (SackBlock{11, 15}));
    EXPECT_FALSE(two->sack_ranges[2]);
    // A later SACK option replaces the earlier one whole.
    auto first = blocks(2);
    auto second = blocks(1);
    // The second option's NOPs are left out, so the two SACK options stand back to back: 20 + 10
    // octets, padded to 32.
    first.insert(first.end(), second.begin() + 2, second.end());
    auto later = parse(segment(tcp_flags::ACK, first));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->sack_ranges[0], (SackBlock{1, 5}));
    EXPECT_FALSE(later->sack_ranges[1]);
}

TEST(TcpRepr, WindowScaleAbove14IsClampedWithARecord) {
    test::CaptureLog log("brindle::wire::tcp");
    // A shift of 15 does not fail the segment; the field gets 14 and the log record names both
    // endpoints.
    auto r = parse(segment(tcp_flags::SYN, {3, 3, 15}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->window_scale, 14);
    EXPECT_EQ(log.text(), "192.0.2.1:49152:203.0.113.7:443: parsed window scaling factor >14, setting to 14\n");
    // With the option given twice, the last value wins.
    auto later = parse(segment(tcp_flags::SYN, {3, 3, 2, 3, 3, 7}));
    EXPECT_EQ(later->window_scale, 7);
}

TEST(TcpRepr, KernelSynOptions) {
    // The IP header length tells the two families apart below and marks where the TCP segment
    // starts. The MSS values differ by 20, as do the two header lengths.
    for (auto [hex, ip_len, mss] : {std::tuple{test::kKernelIpv4TcpSyn, 20, 1460}, std::tuple{test::kKernelIpv6TcpSyn, 40, 1440}}) {
        const auto pkt = test::from_hex(hex);
        const auto l4 = std::span<const std::uint8_t>(pkt).subspan(ip_len);
        // Addresses come from the packet's own IP header, at octets 12 and 16 for IPv4 and at 8
        // and 24 for IPv6, because the checksum covers them.
        const IpAddress src = ip_len == 20 ? IpAddress(Ipv4Address::from_bytes(std::span(pkt).subspan(12, 4)))
                                           : IpAddress(Ipv6Address::from_bytes(std::span(pkt).subspan(8, 16)));
        const IpAddress dst = ip_len == 20 ? IpAddress(Ipv4Address::from_bytes(std::span(pkt).subspan(16, 4)))
                                           : IpAddress(Ipv6Address::from_bytes(std::span(pkt).subspan(24, 16)));
        auto p = TcpPacket::new_checked(l4);
        ASSERT_TRUE(p);
        // Checksums are verified here, so the parser's pseudo-header sum is tested against the
        // kernel's for both families.
        auto r = TcpRepr::parse(*p, src, dst, ChecksumCaps{});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->control, TcpControl::Syn);
        EXPECT_FALSE(r->ack_number);
        EXPECT_EQ(r->dst_port, 8080);
        EXPECT_EQ(r->max_seg_size, mss);
        EXPECT_TRUE(r->sack_permitted);
        EXPECT_EQ(r->window_scale, 10);
        ASSERT_TRUE(r->timestamp);
        EXPECT_EQ(r->timestamp->tsecr, 0u);
        EXPECT_TRUE(r->payload.empty());

        // Our option order differs from the kernel's; the record survives.
        std::vector<std::uint8_t> out(r->buffer_len());
        r->emit(out, src, dst, ChecksumCaps{});
        // MSS 4, window scale 3, SACK-permitted 2 and timestamp 10 make 19 octets; with the
        // 20-octet header that is 39, rounded up to 40.
        EXPECT_EQ(out.size(), 40u);
        auto again = TcpRepr::parse(*TcpPacket::new_checked(out), src, dst, ChecksumCaps{});
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *r);
    }
}

TEST(TcpRepr, HeaderLengthAndWriterLayout) {
    auto r = base_repr();
    EXPECT_EQ(r.header_len(), 20u);
    r.sack_permitted = true;
    r.sack_ranges[0] = SackBlock{1, 2};
    r.sack_ranges[1] = SackBlock{3, 4};
    r.ack_number = SeqNumber(5);
    EXPECT_EQ(r.header_len(), 40u);  // 20 + 2 + 18, the SACK slots counted but not written
    auto b = emit(r);
    ASSERT_EQ(b.size(), 40u);
    // The high nibble 10 stands for 10 words, so the 40-octet length goes into the header although
    // part of it is only zeros.
    EXPECT_EQ(b[12], 0xA0);
    EXPECT_EQ(b[13], tcp_flags::ACK);
    EXPECT_EQ(b[20], 4);
    EXPECT_EQ(b[21], 2);
    // With sack_permitted set, the blocks are left out even though there is an acknowledgement.
    // Their 18 octets stay zero, which a reader takes as the end of the option list.
    for (std::size_t i = 22; i < 40; ++i) EXPECT_EQ(b[i], 0) << i;

    // MSS 4 + window scale 3 + SACK-permitted 2 = 29 -> 32, as a SYN|ACK carries them.
    auto syn = base_repr();
    syn.control = TcpControl::Syn;
    syn.ack_number = SeqNumber(77);
    syn.max_seg_size = 1460;
    syn.window_scale = 3;
    syn.sack_permitted = true;
    // 1460 is 0x05b4. The nine octets of options are followed by three zeros up to the word
    // boundary.
    const std::vector<std::uint8_t> opts = {2, 4, 0x05, 0xb4, 3, 3, 3, 4, 2, 0, 0, 0};
    auto sb = emit(syn);
    ASSERT_EQ(sb.size(), 32u);
    EXPECT_EQ(sb[13], tcp_flags::SYN | tcp_flags::ACK);
    EXPECT_TRUE(std::equal(opts.begin(), opts.end(), sb.begin() + 20));

    // SACK blocks are written only with an acknowledgement, packed from the first slot.
    auto ack = base_repr();
    ack.ack_number = SeqNumber(9);
    // Slot 0 is left empty on purpose: the writer must skip the gap and emit one block, length 2 +
    // 8 = 10. 20 + 10 is then rounded up to 32.
    ack.sack_ranges[1] = SackBlock{0x01020304, 0x05060708};
    auto ab = emit(ack);
    ASSERT_EQ(ab.size(), 32u);
    const std::vector<std::uint8_t> sack = {5, 10, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0};
    EXPECT_TRUE(std::equal(sack.begin(), sack.end(), ab.begin() + 20));
    auto no_ack = ack;
    no_ack.ack_number.reset();
    auto nb = emit(no_ack);
    // The option area now opens with 0, the end-of-list kind, instead of the SACK kind 5.
    EXPECT_EQ(nb[20], 0);

    // Each control writes its one flag; checksum fills and verifies.
    const std::pair<TcpControl, std::uint8_t> controls[] = {
        {TcpControl::None, 0}, {TcpControl::Psh, tcp_flags::PSH}, {TcpControl::Syn, tcp_flags::SYN},
        {TcpControl::Fin, tcp_flags::FIN}, {TcpControl::Rst, tcp_flags::RST}};
    const std::uint8_t data[] = {'a', 'b', 'c'};
    for (auto [c, f] : controls) {
        auto x = base_repr();
        x.control = c;
        x.payload = data;
        auto xb = emit(x);
        EXPECT_EQ(xb[13], f);
        // These two octets are the urgent pointer, which the writer leaves at 0.
        EXPECT_EQ(xb[18] | xb[19], 0);
        auto back = parse(xb);
        ASSERT_TRUE(back);
        // The two payloads lie in different buffers, so this equality holds only if they are
        // compared by content.
        EXPECT_EQ(*back, x);
    }
}

TEST(TcpRepr, WriterChecksumModesAndBounds) {
    auto r = base_repr();
    r.ack_number = SeqNumber(1);
    std::vector<std::uint8_t> b(r.buffer_len());
    ChecksumCaps caps;
    caps.tcp = ChecksumMode::VerifyOnly;
    r.emit(b, kSrc, kDst, caps);
    // In verify-only mode the writer computes no checksum, so the field keeps 0.
    EXPECT_EQ(b[16] | b[17], 0);

    // One spare octet is already refused: the buffer must match the record's length exactly, not
    // merely be large enough.
    std::vector<std::uint8_t> wrong(r.buffer_len() + 1);
    EXPECT_THROW(r.emit(wrong, kSrc, kDst, ChecksumCaps{}), StackPanic);
    auto huge = r;
    huge.max_seg_size = 1;
    huge.window_scale = 1;
    huge.timestamp = TcpTimestamp{1, 2};
    // A default block still fills its slot, so SACK takes 2 + 24 = 26 octets. With MSS 4, window
    // scale 3, timestamp 10 and the 20-octet header that makes 63, beyond the 60 a four-bit word
    // count can express. The buffer below has the right size, so the panic comes from the header
    // limit.
    huge.sack_ranges = {SackBlock{}, SackBlock{}, SackBlock{}};
    ASSERT_GT(huge.header_len(), 60u);
    std::vector<std::uint8_t> hb(huge.buffer_len());
    EXPECT_THROW(huge.emit(hb, kSrc, kDst, ChecksumCaps{}), StackPanic);
}

TEST(TcpRepr, DisplayAndLengths) {
    auto r = base_repr();
    r.control = TcpControl::Syn;
    r.ack_number = SeqNumber::from_u32(0x80000000);
    r.max_seg_size = 1460;
    EXPECT_EQ(r.to_string(), "TCP src=49152 dst=443 syn seq=1000 ack=2147483648 win=64240 len=0 mss=1460");
    // SYN and FIN each use up one sequence number, so a SYN without data has length 1, and two
    // octets of data with FIN have length 3.
    EXPECT_EQ(r.segment_len(), 1u);
    const std::uint8_t data[] = {1, 2};
    auto d = base_repr();
    d.payload = data;
    EXPECT_EQ(d.to_string(), "TCP src=49152 dst=443 seq=1000 win=64240 len=2");
    EXPECT_EQ(d.segment_len(), 2u);
    d.control = TcpControl::Fin;
    EXPECT_EQ(d.segment_len(), 3u);
    EXPECT_FALSE(d.is_empty());
    EXPECT_TRUE(base_repr().is_empty());
}

TEST(TcpOption, CodecEdges) {
    // Every kind but end-of-list and NOP needs a length octet, so a lone kind fails, as does empty
    // input.
    const std::uint8_t lone[] = {2};
    EXPECT_FALSE(TcpOption::parse(lone));
    EXPECT_FALSE(TcpOption::parse({}));
    const std::uint8_t nop_rest[] = {1, 2, 4, 5, 0xb4};
    auto nop = TcpOption::parse(nop_rest);
    ASSERT_TRUE(nop);
    EXPECT_EQ(nop->option.kind, TcpOption::Kind::NoOperation);
    // Each parse returns the octets it did not use, which are the input for the next one. The NOP
    // took one octet and left the MSS option.
    auto mss = TcpOption::parse(nop->rest);
    ASSERT_TRUE(mss);
    EXPECT_EQ(mss->option.max_seg_size, 1460);
    EXPECT_TRUE(mss->rest.empty());

    std::uint8_t area[6] = {9, 9, 9, 9, 9, 9};
    TcpOption eol;
    // A default option is end-of-list. It zeroes the whole area, yet counts only one octet as
    // used, so five of six are returned.
    auto rest = eol.emit(area);
    EXPECT_TRUE(rest.size() == 5);
    for (auto v : area) EXPECT_EQ(v, 0);
    TcpOption unk;
    unk.kind = TcpOption::Kind::Unknown;
    unk.unknown_kind = 30;
    const std::uint8_t d[] = {7, 8};
    unk.data = d;
    rest = unk.emit(area);
    EXPECT_EQ(rest.size(), 2u);
    EXPECT_EQ(area[0], 30);
    // Two octets of kind and length plus two of data.
    EXPECT_EQ(area[1], 4);
    EXPECT_EQ(area[3], 8);
    // The option needs four octets, so an area of three panics.
    std::uint8_t small[3];
    EXPECT_THROW(unk.emit(small), StackPanic);
}

}  // namespace
}  // namespace brindle

namespace brindle {
namespace {

TEST(TcpRepr, PayloadAlreadyInTheBufferOrOverlappingItSurvives) {
    auto r = base_repr();
    r.max_seg_size = 1460;
    // 20 + 4 octets of header and 5 of payload give 29.
    std::vector<std::uint8_t> buf(r.header_len() + 5);
    const std::vector<std::uint8_t> data = {1, 2, 3, 4, 5};
    // In place after the header.
    std::copy(data.begin(), data.end(), buf.begin() + std::ptrdiff_t(r.header_len()));
    // The payload already sits where the writer would copy it, so source and target are the same
    // octets.
    r.payload = std::span<const std::uint8_t>(buf).subspan(r.header_len());
    r.emit(buf, kSrc, kDst, ChecksumCaps{});
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin() + std::ptrdiff_t(r.header_len())));
    // At the front, where the header goes.
    std::fill(buf.begin(), buf.end(), std::uint8_t(0));
    std::copy(data.begin(), data.end(), buf.begin());
    // The header is written over these octets, so the payload must be moved behind it first.
    r.payload = std::span<const std::uint8_t>(buf).first(5);
    r.emit(buf, kSrc, kDst, ChecksumCaps{});
    auto back = TcpRepr::parse(*TcpPacket::new_checked(buf), kSrc, kDst, ChecksumCaps{});
    ASSERT_TRUE(back);
    // The comparison uses the separate `data`, because r.payload still views the front of the
    // buffer, which now holds header fields.
    EXPECT_TRUE(std::ranges::equal(back->payload, data));
}

}  // namespace
}  // namespace brindle
