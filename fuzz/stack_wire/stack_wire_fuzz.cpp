// Feeds arbitrary octets through the stack's IPv4, IPv6 (with hop-by-hop),
// TCP and UDP parsers. Whatever parses is written again from its record and
// parsed back: the second parse must succeed with checksums verified and give
// the same record. Any read outside the input or write outside the sized
// buffer is caught by the sanitizers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "stack/wire/ip_repr.hpp"
#include "stack/wire/ipv4.hpp"
#include "stack/wire/ipv6.hpp"
#include "stack/wire/ipv6_ext.hpp"
#include "stack/wire/tcp.hpp"
#include "stack/wire/udp.hpp"

namespace {

using namespace brindle;
using Bytes = std::span<const std::uint8_t>;

// Each input is tried as an IP packet and then, whole, as a TCP segment and as a UDP datagram. ip
// checks the header's round trip, then passes the payload and addresses on to transport, for IPv6
// through hop_by_hop when that header comes first. At most levels a parse with checksums verified
// runs only for its memory accesses, and a second one that ignores them supplies the record to
// test. Input that does not parse returns quietly; a failed check aborts.
void check(bool ok) {
    if (!ok) std::abort();
}

// What a written record reads back as: SACK blocks are only written with an
// acknowledgement and without SACK-permitted.
TcpRepr as_written(TcpRepr r) {
    // Without this, a segment carrying SACK blocks but no ACK flag would fail the comparison,
    // since its blocks are read but not written back.
    if (r.sack_permitted || !r.ack_number) r.sack_ranges = {};
    return r;
}

void tcp_round_trip(Bytes segment, const IpAddress& src, const IpAddress& dst) {
    auto packet = TcpPacket::new_checked(segment);
    if (!packet) return;
    (void)TcpRepr::parse(*packet, src, dst, ChecksumCaps{});
    // Fuzzed octets seldom carry a matching 16-bit checksum, so insisting on one would stop nearly
    // all inputs here.
    auto repr = TcpRepr::parse(*packet, src, dst, ChecksumCaps::ignored());
    if (!repr) return;
    check(repr->header_len() <= TCP_MAX_HEADER_LEN);
    // The payload is a view into the segment, not a copy, so both its ends must lie within the
    // segment.
    check(repr->payload.data() >= segment.data() && repr->payload.data() + repr->payload.size() <= segment.data() + segment.size());
    (void)repr->to_string();
    std::vector<std::uint8_t> out(repr->buffer_len());
    repr->emit(out, src, dst, ChecksumCaps{});
    auto again = TcpRepr::parse(*TcpPacket::new_checked(out), src, dst, ChecksumCaps{});
    check(again.ok());
    check(*again == as_written(*repr));
}

void udp_round_trip(Bytes datagram, const IpAddress& src, const IpAddress& dst) {
    auto packet = UdpPacket::new_checked(datagram);
    if (!packet) return;
    (void)UdpRepr::parse(*packet, src, dst, ChecksumCaps{});
    auto repr = UdpRepr::parse(*packet, src, dst, ChecksumCaps::ignored());
    if (!repr) return;
    // Unlike the TCP record, this one does not hold the payload: its size and octets are passed in
    // separately, and the octets need their own comparison below.
    std::vector<std::uint8_t> out(UdpRepr::buffer_len(packet->payload().size()));
    repr->emit(out, packet->payload(), src, dst, ChecksumCaps{});
    auto back = UdpPacket::new_checked(out);
    check(back.ok());
    auto again = UdpRepr::parse(*back, src, dst, ChecksumCaps{});
    check(again.ok() && *again == *repr);
    check(std::ranges::equal(back->payload(), packet->payload()));
}

// Other protocols end here without a check, their payload left unread.
void transport(IpProtocol proto, Bytes payload, const IpAddress& src, const IpAddress& dst) {
    if (proto == IpProtocol::Tcp) tcp_round_trip(payload, src, dst);
    if (proto == IpProtocol::Udp) udp_round_trip(payload, src, dst);
}

// Two layers are unpacked: the extension header gives the next protocol and a data area, and that
// area is then read as a list of options. Only the options are written back and compared.
void hop_by_hop(Bytes payload, const IpAddress& src, const IpAddress& dst) {
    auto ext = Ipv6ExtHeader::new_checked(payload);
    if (!ext) return;
    auto ext_repr = Ipv6ExtHeaderRepr::parse(*ext);
    if (!ext_repr) return;
    auto hbh = Ipv6HopByHopHeader::new_checked(ext_repr->data);
    if (!hbh) return;
    auto repr = Ipv6HopByHopRepr::parse(*hbh);
    if (!repr) return;
    for (const auto& o : repr->kept()) {
        (void)o.to_string();
        (void)ipv6_option_failure(o);
    }
    std::vector<std::uint8_t> out(repr->buffer_len());
    repr->emit(out);
    auto again = Ipv6HopByHopRepr::parse(*Ipv6HopByHopHeader::new_checked(out));
    // Equal counts are established first, so the loop below covers the filled entries of both
    // records; entries past count are not compared.
    check(again.ok() && again->count == repr->count);
    for (std::size_t i = 0; i < repr->count; ++i) check(again->options[i] == repr->options[i]);
    // A second hop-by-hop header is not followed, because transport knows only TCP and UDP, so
    // nesting cannot cause recursion.
    transport(ext_repr->next_header, ext->payload(), src, dst);
}

void ip(Bytes data) {
    (void)peek_next_header(data);
    auto version = ip_version_of(data);
    if (!version) return;
    if (*version == IpVersion::Ipv4) {
        auto packet = Ipv4Packet::new_checked(data);
        if (!packet) return;
        (void)Ipv4Repr::parse(*packet, ChecksumCaps{});
        auto repr = Ipv4Repr::parse(*packet, ChecksumCaps::ignored());
        if (!repr) return;
        check(repr->payload_len == packet->payload().size());
        std::vector<std::uint8_t> out(repr->wire_len());
        repr->emit(out, ChecksumCaps{});
        // The payload goes at offset 20, right after the header just emitted. Filling it in
        // afterwards does not upset the checksum, which in IPv4 covers the header alone.
        std::copy(packet->payload().begin(), packet->payload().end(), out.begin() + 20);
        auto again = Ipv4Repr::parse(*Ipv4Packet::new_checked(out), ChecksumCaps{});
        check(again.ok() && *again == *repr);
        transport(repr->next_header, packet->payload(), repr->src_addr, repr->dst_addr);
    } else {
        auto packet = Ipv6Packet::new_checked(data);
        if (!packet) return;
        auto repr = Ipv6Repr::parse(*packet);
        if (!repr) return;
        std::vector<std::uint8_t> out(40);
        repr->emit(out);
        // Growing the buffer adds zero octets in place of the payload, giving the packet the full
        // length its header announces. Their content does not matter: IPv6 has no header checksum,
        // and only the header record is compared.
        out.resize(repr->wire_len());
        auto again_packet = Ipv6Packet::new_checked(out);
        check(again_packet.ok());
        auto again = Ipv6Repr::parse(*again_packet);
        // ok() is tested first, so a failed parse aborts before the result is dereferenced.
        check(again.ok() && *again == *repr);
        if (repr->next_header == IpProtocol::HopByHop) {
            hop_by_hop(packet->payload(), repr->src_addr, repr->dst_addr);
        } else {
            transport(repr->next_header, packet->payload(), repr->src_addr, repr->dst_addr);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes bytes(data, size);
    ip(bytes);
    // The transport parsers straight on the input reach their option and
    // flag paths without an IP header in front.
    const IpAddress src = Ipv4Address(192, 0, 2, 1);
    const IpAddress dst = Ipv4Address(198, 51, 100, 2);
    // Any fixed pair of addresses serves, as long as parsing and emitting use the same one for the
    // pseudo-header checksum.
    tcp_round_trip(bytes, src, dst);
    udp_round_trip(bytes, src, dst);
    return 0;
}
