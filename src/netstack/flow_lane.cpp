/*
 * Picks a lane by hashing a TCP packet's own header bytes, so the choice depends on the packet
 * alone and needs no table of connections.
 */
#include "netstack/flow_lane.hpp"

namespace corvanta::netstack {
namespace {

constexpr std::size_t kIpv6HeaderLen = 40;
constexpr std::uint8_t kTcp = 6;

}  // namespace

std::size_t flow_lane(std::span<const std::uint8_t> packet, std::size_t lanes) {
    if (lanes <= 1 || packet.empty()) return 0;
    std::size_t transport = 0;
    std::span<const std::uint8_t> addresses;
    switch (packet[0] >> 4) {
    case 4:
        transport = std::size_t(packet[0] & 0x0F) * 4;
        if (packet.size() < 20 || packet[9] != kTcp) return 0;
        addresses = packet.subspan(12, 8);
        break;
    case 6:
        transport = kIpv6HeaderLen;
        if (packet.size() < transport || packet[6] != kTcp) return 0;
        addresses = packet.subspan(8, 32);
        break;
    default: return 0;
    }
    // The first four transport bytes are the ports: a first byte of 0x45 gives 5 * 4 = 20, so 24
    // bytes are needed.
    if (packet.size() < transport + 4) return 0;
    // FNV-1a over both addresses and both ports.
    std::uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](std::span<const std::uint8_t> bytes) {
        for (const std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
    };
    mix(addresses);
    mix(packet.subspan(transport, 4));
    // With a power of two for lanes the modulo keeps just the low bits, so the high half is folded
    // in first.
    return std::size_t((h ^ (h >> 32)) % lanes);
}

}  // namespace corvanta::netstack
