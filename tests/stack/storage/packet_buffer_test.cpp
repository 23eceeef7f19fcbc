#include "stack/storage/packet_buffer.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brindle {
namespace {

using Buffer = PacketBuffer<int>;

std::string text(std::span<const std::uint8_t> s) { return std::string(s.begin(), s.end()); }

bool put(Buffer& buffer, int header, std::string_view data) {
    auto room = buffer.enqueue(data.size(), header);
    if (!room) return false;
    EXPECT_EQ(room->size(), data.size());
    std::copy(data.begin(), data.end(), room->begin());
    return true;
}

// Dequeues one datagram as "header:payload", or "" when empty.
std::string take(Buffer& buffer) {
    auto packet = buffer.dequeue();
    if (!packet) return "";
    return std::to_string(packet->first) + ":" + text(packet->second);
}

TEST(PacketBuffer, QueuesDatagramsInOrder) {
    Buffer buffer(4, 16);
    EXPECT_TRUE(buffer.is_empty());
    ASSERT_TRUE(put(buffer, 1, "abc"));
    ASSERT_TRUE(put(buffer, 2, ""));  // an empty datagram is still a datagram
    ASSERT_TRUE(put(buffer, 3, "defg"));
    EXPECT_EQ(buffer.payload_bytes_count(), 7u);
    EXPECT_EQ(take(buffer), "1:abc");
    EXPECT_EQ(take(buffer), "2:");
    EXPECT_EQ(take(buffer), "3:defg");
    EXPECT_EQ(take(buffer), "");
    EXPECT_TRUE(buffer.is_empty());
}

TEST(PacketBuffer, FullCases) {
    struct Case {
        const char* name;
        std::size_t packets, octets;
        std::vector<std::string> before;  // queued first, all accepted
        std::size_t size;                 // then this enqueue is refused
    };
    const std::vector<Case> table = {
        {"larger than the payload capacity, even when empty", 4, 8, {}, 9},
        {"metadata ring full", 2, 16, {"a", "b"}, 1},
        {"payload window too small", 4, 8, {"abcdef"}, 3},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        Buffer buffer(c.packets, c.octets);
        for (const auto& d : c.before) ASSERT_TRUE(put(buffer, 0, d));
        const std::size_t used = buffer.payload_bytes_count();
        EXPECT_FALSE(buffer.enqueue(c.size, 9));
        EXPECT_EQ(buffer.payload_bytes_count(), used);
    }
}

// The datagram at the end of the storage: 3 octets at indices 4-6, read
// position 4, one free octet at index 7 and four at 0-3.
Buffer wrapped_buffer(std::size_t packets) {
    Buffer buffer(packets, 8);
    EXPECT_TRUE(put(buffer, 1, "xxxx"));
    EXPECT_TRUE(put(buffer, 2, "abc"));
    EXPECT_EQ(take(buffer), "1:xxxx");
    return buffer;
}

TEST(PacketBuffer, DatagramThatWouldWrapMovesToTheStartBehindPadding) {
    Buffer buffer = wrapped_buffer(4);
    ASSERT_TRUE(put(buffer, 3, "defg"));
    // padding of 1 at index 7 plus the datagram at 0-3
    EXPECT_EQ(buffer.payload_bytes_count(), 3u + 1u + 4u);
    EXPECT_EQ(take(buffer), "2:abc");
    EXPECT_EQ(take(buffer), "3:defg");  // the padding is dropped on the way
    EXPECT_TRUE(buffer.is_empty());
    EXPECT_EQ(buffer.payload_bytes_count(), 0u);
}

TEST(PacketBuffer, DatagramLargerThanTheRoomAtTheStartIsRefused) {
    Buffer buffer = wrapped_buffer(4);
    EXPECT_FALSE(buffer.enqueue(5, 3));  // 5 free octets in total, but only 4 after wrapping
    EXPECT_EQ(buffer.payload_bytes_count(), 3u);
    EXPECT_EQ(take(buffer), "2:abc");
}

TEST(PacketBuffer, PaddingThatTakesTheLastSlotStaysQueued) {
    Buffer buffer = wrapped_buffer(2);  // one datagram queued, one slot free
    EXPECT_FALSE(buffer.enqueue(4, 3));
    EXPECT_TRUE(buffer.is_full());  // the padding holds the slot
    EXPECT_EQ(buffer.payload_bytes_count(), 4u);
    EXPECT_EQ(take(buffer), "2:abc");
    EXPECT_FALSE(buffer.is_empty());  // only the padding is left
    EXPECT_EQ(take(buffer), "");      // which the dequeue drops
    EXPECT_TRUE(buffer.is_empty());
    EXPECT_EQ(buffer.payload_bytes_count(), 0u);
    ASSERT_TRUE(put(buffer, 4, "12345678"));  // the whole ring is usable again
    EXPECT_EQ(take(buffer), "4:12345678");
}

TEST(PacketBuffer, EmptyPayloadRingStartsAgainAtTheBeginning) {
    Buffer buffer(4, 8);
    ASSERT_TRUE(put(buffer, 1, "abcde"));
    EXPECT_EQ(take(buffer), "1:abcde");
    ASSERT_TRUE(put(buffer, 2, "12345678"));  // no padding needed
    EXPECT_EQ(buffer.payload_bytes_count(), 8u);
    EXPECT_EQ(take(buffer), "2:12345678");
}

TEST(PacketBuffer, DeclinedDatagramIsOfferedAgain) {
    Buffer buffer(4, 16);
    ASSERT_TRUE(put(buffer, 1, "abc"));
    ASSERT_TRUE(put(buffer, 2, "de"));
    int offers = 0;
    auto decline = [&](int& header, std::span<std::uint8_t> payload) {
        ++offers;
        EXPECT_EQ(header, 1);
        EXPECT_EQ(text(payload), "abc");
        return false;
    };
    EXPECT_EQ(buffer.dequeue_with(decline), DequeueOutcome::Kept);
    EXPECT_EQ(buffer.dequeue_with(decline), DequeueOutcome::Kept);
    EXPECT_EQ(offers, 2);
    EXPECT_EQ(buffer.dequeue_with([](int&, std::span<std::uint8_t>) { return true; }), DequeueOutcome::Consumed);
    EXPECT_EQ(take(buffer), "2:de");
    EXPECT_EQ(buffer.dequeue_with([](int&, std::span<std::uint8_t>) { return true; }), DequeueOutcome::Empty);
}

TEST(PacketBuffer, PeekLeavesTheDatagramAndDropsLeadingPadding) {
    Buffer buffer = wrapped_buffer(2);
    EXPECT_FALSE(buffer.enqueue(4, 3));  // leaves a padding entry behind the datagram
    auto first = buffer.peek();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header, 2);
    EXPECT_EQ(take(buffer), "2:abc");
    buffer.drop_leading_padding();
    EXPECT_TRUE(buffer.is_empty());
    EXPECT_FALSE(buffer.peek());
}

TEST(PacketBuffer, ZeroCapacities) {
    Buffer no_slots(0, 8);
    EXPECT_FALSE(no_slots.enqueue(1, 1));
    Buffer no_octets(4, 0);
    ASSERT_TRUE(put(no_octets, 1, ""));
    EXPECT_FALSE(no_octets.enqueue(1, 2));
    EXPECT_EQ(take(no_octets), "1:");
}

}  // namespace
}  // namespace brindle
