#include "stack/iface/queue_device.hpp"

#include <gtest/gtest.h>

namespace brindle {
namespace {

constexpr std::size_t kLarge = 64 * 1024;

// Sends one packet of `len` octets and takes it out again: its buffer's
// capacity tells whether a kept buffer was filled or a new one made.
std::vector<std::uint8_t> send_one(QueueDevice& d, std::size_t len) {
    d.transmit(Instant::from_secs(1), len, TxOffload{}, [](std::span<std::uint8_t> out) {
        if (!out.empty()) out[0] = 1;
    });
    return *d.take_sent();
}

// Kept buffers of sent packets that a whole period did not need are freed;
// those that cycle stay, and a period in which buffers were given back
// keeps them all.
TEST(QueueDevice, UnusedBuffersOfSentPacketsAreFreedAfterAPeriod) {
    QueueDevice d(16);
    std::vector<std::vector<std::uint8_t>> given;
    for (int i = 0; i < 4; ++i) given.emplace_back().reserve(kLarge);
    d.give_tx_buffers(given, 256);
    d.release_unused_tx_buffers();  // given during the period: all kept

    std::vector<std::uint8_t> cycled = send_one(d, 100);
    EXPECT_GE(cycled.capacity(), kLarge);
    std::vector<std::vector<std::uint8_t>> back;
    back.push_back(std::move(cycled));
    d.give_tx_buffers(back, 256);
    d.release_unused_tx_buffers();  // three lay unused the whole period

    EXPECT_GE(send_one(d, 100).capacity(), kLarge);
    EXPECT_LT(send_one(d, 100).capacity(), kLarge);
}

}  // namespace
}  // namespace brindle
