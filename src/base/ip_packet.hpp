// One IP packet on its way between the virtual adapter and the user-space
// stack, with what the adapter's offloads say about it.
//
// An adapter with offloads (Linux TUN with a virtio-net header) moves TCP
// segments of up to 64 KB in one read or write and leaves checksums to the
// side that can skip them; one without (Wintun, a TUN device that refuses
// offloads) moves plain packets of at most the MTU, whose offload record
// stays empty.
#pragma once

#include <cstdint>
#include <vector>

namespace corvanta::base {

struct PacketOffload {
    enum class Checksum : std::uint8_t {
        // The transport checksum is what the wire carries: the receiver
        // verifies it.
        Complete,
        // The device verified it already (received packets only).
        Verified,
        // The field at checksum_start + checksum_offset holds only the
        // pseudo-header sum; the sum from checksum_start to the end,
        // complemented, completes it. The sending host left that to the
        // device: the data never crossed a wire.
        Partial,
    };
    Checksum checksum = Checksum::Complete;
    std::uint16_t checksum_start = 0;
    std::uint16_t checksum_offset = 0;
    // A TCP segment longer than the path takes: sent, the device cuts it
    // into segments of this many payload octets; received, the size its
    // sender cut at. 0: a packet that goes as it is.
    std::uint16_t segment_size = 0;

    bool operator==(const PacketOffload&) const = default;
};

struct IpPacket {
    std::vector<std::uint8_t> bytes;
    PacketOffload offload;
};

}  // namespace corvanta::base
