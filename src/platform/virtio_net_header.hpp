// The virtio-net header that a Linux TUN device with offloads (IFF_VNET_HDR)
// puts in front of every packet it gives, and wants in front of every packet
// it takes: what the kernel's checksum and segmentation offloads did, or are
// to do, with the packet. Portable, so that it is tested on every host.
//
// Fields in the host's byte order (a legacy virtio header, which is what a
// TUN device uses unless told otherwise).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/ip_packet.hpp"

namespace corvanta::platform::vnet {

inline constexpr std::size_t kHeaderLen = 10;
using Header = std::array<std::uint8_t, kHeaderLen>;

// The offload record of a received packet from its header; nothing when the
// header asks for what the stack cannot take (a segmentation other than
// TCP's, which the device was never offered).
std::optional<base::PacketOffload> read_header(std::span<const std::uint8_t, kHeaderLen> header);

// The header in front of a packet to send: a partial TCP checksum for the
// device to complete and, for a segment to be cut, the cut (by the packet's
// IP version, with the header length read from its TCP header).
Header write_header(std::span<const std::uint8_t> packet, const base::PacketOffload& offload);

}  // namespace corvanta::platform::vnet
