// The virtio-net header of a TUN device with offloads, both ways.
#include "platform/virtio_net_header.hpp"

#include <cstring>

#include <gtest/gtest.h>

namespace corvanta::platform::vnet {
namespace {

using Checksum = base::PacketOffload::Checksum;

Header header(std::uint8_t flags, std::uint8_t gso_type, std::uint16_t hdr_len, std::uint16_t gso_size,
              std::uint16_t csum_start, std::uint16_t csum_offset) {
    Header h{};
    h[0] = flags;
    h[1] = gso_type;
    std::memcpy(h.data() + 2, &hdr_len, 2);
    std::memcpy(h.data() + 4, &gso_size, 2);
    std::memcpy(h.data() + 6, &csum_start, 2);
    std::memcpy(h.data() + 8, &csum_offset, 2);
    return h;
}

TEST(VirtioNetHeader, ReadsWhatTheKernelLeftUndone) {
    struct Case {
        Header in;
        std::optional<base::PacketOffload> out;
    };
    const Case cases[] = {
        {header(0, 0, 0, 0, 0, 0), base::PacketOffload{}},
        // A TSO segment from a local sender: partial checksum, cut at 1448.
        {header(1, 1, 52, 1448, 20, 16), base::PacketOffload{Checksum::Partial, 20, 16, 1448}},
        {header(1, 4 | 0x80, 72, 1428, 40, 16), base::PacketOffload{Checksum::Partial, 40, 16, 1428}},
        {header(2, 0, 0, 0, 0, 0), base::PacketOffload{Checksum::Verified, 0, 0, 0}},
        // A UDP datagram with a partial checksum.
        {header(1, 0, 0, 0, 20, 6), base::PacketOffload{Checksum::Partial, 20, 6, 0}},
        // UDP segmentation was never offered: nothing the stack can take.
        {header(1, 3, 28, 1472, 20, 6), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_header(c.in), c.out);
}

TEST(VirtioNetHeader, WritesTheCutAndThePartialChecksum) {
    // IPv4 (20 octets) and a TCP header of 32 octets (data offset 8).
    std::vector<std::uint8_t> v4(20 + 32 + 4000);
    v4[0] = 0x45;
    v4[20 + 12] = 8 << 4;
    EXPECT_EQ(write_header(v4, {}), header(0, 0, 0, 0, 0, 0)) << "a plain packet";
    EXPECT_EQ(write_header(v4, base::PacketOffload{Checksum::Partial, 20, 16, 0}), header(1, 0, 38, 0, 20, 16));
    EXPECT_EQ(write_header(v4, base::PacketOffload{Checksum::Partial, 20, 16, 1460}),
              header(1, 1, 52, 1460, 20, 16));
    std::vector<std::uint8_t> v6(40 + 20 + 4000);
    v6[0] = 0x60;
    v6[40 + 12] = 5 << 4;
    EXPECT_EQ(write_header(v6, base::PacketOffload{Checksum::Partial, 40, 16, 1440}),
              header(1, 4, 60, 1440, 40, 16));
}

}  // namespace
}  // namespace corvanta::platform::vnet
