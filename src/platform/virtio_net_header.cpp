/*
 * Translates between the header bytes that travel with a TUN packet and the program's
 * base::PacketOffload record, in both directions. Reading can refuse a header; writing always
 * yields one, all zero when there is nothing for the device to do. Neither direction keeps state.
 */
#include "platform/virtio_net_header.hpp"

#include <cstring>

namespace corvanta::platform::vnet {
namespace {

// Offsets and values of struct virtio_net_hdr (linux/virtio_net.h).
constexpr std::size_t kFlags = 0;
constexpr std::size_t kGsoType = 1;
constexpr std::size_t kHdrLen = 2;
constexpr std::size_t kGsoSize = 4;
constexpr std::size_t kCsumStart = 6;
constexpr std::size_t kCsumOffset = 8;

constexpr std::uint8_t kNeedsCsum = 1;
constexpr std::uint8_t kDataValid = 2;

constexpr std::uint8_t kGsoNone = 0;
constexpr std::uint8_t kGsoTcpv4 = 1;
constexpr std::uint8_t kGsoTcpv6 = 4;
constexpr std::uint8_t kGsoEcn = 0x80;

// Copied with memcpy because a field in a byte array need not be aligned for a 16-bit load. No
// byte swap: the value stays in host order.
std::uint16_t get16(std::span<const std::uint8_t, kHeaderLen> h, std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, h.data() + at, 2);
    return v;
}

void put16(Header& h, std::size_t at, std::uint16_t v) { std::memcpy(h.data() + at, &v, 2); }

}  // namespace

std::optional<base::PacketOffload> read_header(std::span<const std::uint8_t, kHeaderLen> header) {
    base::PacketOffload out;
    const std::uint8_t flags = header[kFlags];
    // When both flag bits are set, the partial checksum wins, since its sum still has to be
    // completed.
    if (flags & kNeedsCsum) {
        out.checksum = base::PacketOffload::Checksum::Partial;
        out.checksum_start = get16(header, kCsumStart);
        out.checksum_offset = get16(header, kCsumOffset);
    } else if (flags & kDataValid) {
        out.checksum = base::PacketOffload::Checksum::Verified;
    }
    // The ECN bit is masked off first, so 0x81 is handled as plain TCPv4 (1) and the mark is not
    // passed on.
    switch (header[kGsoType] & ~kGsoEcn) {
        case kGsoNone: break;
        case kGsoTcpv4:
        case kGsoTcpv6: out.segment_size = get16(header, kGsoSize); break;
        default: return std::nullopt;
    }
    return out;
}

Header write_header(std::span<const std::uint8_t> packet, const base::PacketOffload& offload) {
    Header h{};
    if (offload.checksum != base::PacketOffload::Checksum::Partial) return h;
    h[kFlags] = kNeedsCsum;
    put16(h, kCsumStart, offload.checksum_start);
    put16(h, kCsumOffset, offload.checksum_offset);
    // At least up to the checksum field: the device reads the headers from there.
    std::uint16_t header_len = std::uint16_t(offload.checksum_start + offload.checksum_offset + 2);
    const std::size_t tcp = offload.checksum_start;
    // Byte 12 of the TCP header must be present, as its upper four bits give the header length in
    // 32-bit words. With the TCP header at 20 and that byte 0x80, the length is 20 + 8 * 4 = 52.
    if (offload.segment_size > 0 && !packet.empty() && tcp + 13 <= packet.size()) {
        h[kGsoType] = (packet[0] >> 4) == 6 ? kGsoTcpv6 : kGsoTcpv4;
        put16(h, kGsoSize, offload.segment_size);
        header_len = std::uint16_t(tcp + (packet[tcp + 12] >> 4) * 4);
    }
    put16(h, kHdrLen, header_len);
    return h;
}

}  // namespace corvanta::platform::vnet
