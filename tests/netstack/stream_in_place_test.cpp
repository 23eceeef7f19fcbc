// The stream's queues reached in place by a relay: what a drain or a fill
// is offered across the end of a ring, what it moved leaves or enters the
// queue in order, and the wake-ups and counts match those of read and write.
#include <string>

#include <gtest/gtest.h>

#include "netstack/shared_state.hpp"
#include "netstack/tcp_stream.hpp"
#include "stack/storage/octet_pool.hpp"

namespace corvanta::netstack {
namespace {

using Ring = brindle::RingBuffer<std::uint8_t>;

struct Counted final : TcpStream::Observer {
    void on_read(std::size_t n) override { read += n; }
    void on_written(std::size_t n) override { written += n; }
    std::size_t read = 0;
    std::size_t written = 0;
};

// One connection's shared state and its stream, with no runner: the test
// plays the runner's part on the queues.
struct Conn {
    Conn() { stream.observe(&counted); }
    bool runner_woken() {
        std::lock_guard g(shared->mu);
        return std::exchange(shared->wake_pending, false);
    }
    std::shared_ptr<detail::StackShared> shared = std::make_shared<detail::StackShared>();
    std::shared_ptr<detail::ConnState> conn = std::make_shared<detail::ConnState>(shared);
    Counted counted;
    TcpStream stream{conn, {}, {}};
};

std::string text(std::span<const std::byte> s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

// `content` stored from position `at` of a ring of `capacity` (wrapping
// past its end when it is longer than capacity - at).
Ring ring_holding(std::size_t capacity, std::size_t at, const std::string& content) {
    Ring ring(capacity);
    const std::string filler(at, '_');
    ring.enqueue_slice(std::span(reinterpret_cast<const std::uint8_t*>(filler.data()), filler.size()));
    ring.dequeue_allocated(at);
    ring.write_unallocated(0, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    ring.enqueue_unallocated(content.size());
    return ring;
}

std::string contents(const Ring& ring) {
    std::string out;
    while (out.size() < ring.len()) {
        const auto part = ring.get_allocated(out.size(), ring.len());
        out.append(reinterpret_cast<const char*>(part.data()), part.size());
    }
    return out;
}

// A full receive queue wrapped across the ring's end, drained by sends that
// take `take` octets each: every octet leaves once and in order, only the
// first drain of the full queue wakes the runner, and the reads are counted.
TEST(StreamInPlace, DrainsAWrappedQueueInOrderWhateverEachSendTakes) {
    const std::string data = "0123456789abcdef";
    for (const std::size_t take : {16u, 5u, 1u}) {
        SCOPED_TRACE(take);
        Conn t;
        t.conn->rx = ring_holding(16, 10, data);
        std::string sent;
        std::vector<std::size_t> offered_ranges;
        bool first = true;
        for (int calls = 0; calls < 100; ++calls) {
            std::size_t offered = 0;
            auto drain = [&](std::span<const std::span<const std::byte>> ranges) {
                offered_ranges.push_back(ranges.size());
                std::string all;
                for (const auto& r : ranges) all += text(r);
                offered = all.size();
                const std::size_t n = std::min(take, all.size());
                sent += all.substr(0, n);
                return n;
            };
            auto got = t.stream.read_in_place(drain);
            if (!got) break;
            ASSERT_TRUE(*got);
            EXPECT_EQ(**got, std::min(take, offered));
            EXPECT_EQ(t.runner_woken(), first) << "only a full queue held the socket back";
            first = false;
        }
        EXPECT_EQ(sent, data);
        EXPECT_EQ(offered_ranges.front(), 2u) << "the wrapped queue was not offered in both halves";
        EXPECT_EQ(t.counted.read, data.size());
        EXPECT_TRUE(t.conn->rx.is_empty());

        // Drained and at its end: end of stream, with no drain offered.
        t.conn->eof = true;
        bool called = false;
        auto at_end = t.stream.read_in_place([&](std::span<const std::span<const std::byte>>) {
            called = true;
            return std::size_t{0};
        });
        ASSERT_TRUE(at_end && *at_end);
        EXPECT_EQ(**at_end, 0u);
        EXPECT_FALSE(called);
    }
}

TEST(StreamInPlace, ADrainThatTakesNothingLeavesTheQueueAndCountsNothing) {
    Conn t;
    t.conn->rx = ring_holding(16, 12, "abcdefgh");
    auto got = t.stream.read_in_place([](std::span<const std::span<const std::byte>>) { return std::size_t{0}; });
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, 0u);
    EXPECT_EQ(contents(t.conn->rx), "abcdefgh");
    EXPECT_EQ(t.counted.read, 0u);
    EXPECT_FALSE(t.runner_woken());
}

// The free room of a send queue that holds data across the end of its ring:
// offered in both halves, never more than the allowance or the caller's
// maximum, and what the fill wrote queues after the held data.
TEST(StreamInPlace, FillsTheFreeRoomWithinTheAllowanceAfterTheQueuedData) {
    struct Case {
        const char* name;
        std::size_t tx_limit;
        std::size_t max;
        std::size_t fill;  // octets the fill writes of what it is offered
        std::size_t offered;
        std::size_t ranges;
    };
    const Case cases[] = {
        {"both halves", 16, 100, 100, 12, 2},
        {"the allowance", 10, 100, 100, 6, 2},
        {"the maximum", 16, 3, 100, 3, 1},
        {"a partial fill", 16, 100, 7, 12, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Conn t;
        t.conn->tx = ring_holding(16, 8, "HELD");
        t.conn->tx_limit = c.tx_limit;
        std::size_t offered = 0, ranges = 0;
        std::string wrote;
        auto fill = [&](std::span<const std::span<std::byte>> rs) {
            ranges = rs.size();
            for (const auto& r : rs) {
                offered += r.size();
                for (auto& b : r) {
                    if (wrote.size() == c.fill) break;
                    b = std::byte('a' + wrote.size());
                    wrote += char('a' + wrote.size());
                }
            }
            return wrote.size();
        };
        auto put = t.stream.write_in_place(fill, c.max);
        ASSERT_TRUE(put && *put);
        EXPECT_EQ(offered, c.offered);
        EXPECT_EQ(ranges, c.ranges);
        EXPECT_EQ(**put, wrote.size());
        EXPECT_EQ(contents(t.conn->tx), "HELD" + wrote);
        EXPECT_EQ(t.counted.written, wrote.size());
        EXPECT_FALSE(t.runner_woken()) << "data behind queued data needs no wake-up";
    }
}

TEST(StreamInPlace, FillOfAnEmptyQueueWakesTheRunnerAndAnEmptyFillKeepsNoArray) {
    Conn t;
    t.conn->tx = Ring(64 * 1024);
    t.conn->tx_limit = 64 * 1024;
    auto nothing = t.stream.write_in_place([](std::span<const std::span<std::byte>>) { return std::size_t{0}; }, 2048);
    ASSERT_TRUE(nothing && *nothing);
    EXPECT_EQ(**nothing, 0u);
    EXPECT_FALSE(t.conn->tx.has_storage()) << "a fill that brought nothing kept an array";
    EXPECT_FALSE(t.runner_woken());

    auto put = t.stream.write_in_place(
        [](std::span<const std::span<std::byte>> rs) {
            rs[0][0] = std::byte('x');
            return std::size_t{1};
        },
        2048);
    ASSERT_TRUE(put && *put);
    EXPECT_EQ(**put, 1u);
    EXPECT_TRUE(t.runner_woken());
    EXPECT_EQ(contents(t.conn->tx), "x");
}

// A short answer fits the small array a queue starts with: the next offer
// (a receive that may bring nothing) stays inside it rather than taking the
// full array for every connection; once the small array is full, the next
// offer moves the queue to the full one with what it held in place.
TEST(StreamInPlace, OffersStayInTheSmallArrayUntilItIsFull) {
    constexpr std::size_t kCapacity = 64 * 1024;
    Conn t;
    t.conn->tx = Ring(kCapacity);
    t.conn->tx_limit = kCapacity;
    const std::size_t full_arrays = brindle::OctetPool::arrays_in_use(kCapacity);
    std::string queued;
    // Writes `n` octets of what it is offered; returns the offer's size.
    auto offer = [&](std::size_t max, std::size_t n) {
        std::size_t offered = 0;
        auto put = t.stream.write_in_place(
            [&](std::span<const std::span<std::byte>> rs) {
                std::size_t done = 0;
                for (const auto& r : rs) {
                    offered += r.size();
                    for (auto& b : r) {
                        if (done == n) break;
                        b = std::byte('a' + queued.size() % 26);
                        queued += char('a' + queued.size() % 26);
                        ++done;
                    }
                }
                return done;
            },
            max);
        EXPECT_TRUE(put && *put);
        return offered;
    };
    EXPECT_EQ(offer(2048, 64), 2048u);
    const std::size_t second = offer(kCapacity, 0);
    EXPECT_EQ(second, 2048u - 64);
    EXPECT_EQ(brindle::OctetPool::arrays_in_use(kCapacity), full_arrays) << "a short answer took the full array";
    EXPECT_EQ(offer(kCapacity, second), second);
    EXPECT_EQ(offer(kCapacity, 10), kCapacity - 2048);
    EXPECT_EQ(brindle::OctetPool::arrays_in_use(kCapacity), full_arrays + 1);
    EXPECT_EQ(contents(t.conn->tx), queued);
}

TEST(StreamInPlace, AFullQueueWaitsAndAnEndedOneFailsWithoutAFill) {
    Conn full;
    full.conn->tx = ring_holding(16, 0, std::string(16, 'f'));
    full.conn->tx_limit = 16;
    bool called = false;
    auto fill = [&](std::span<const std::span<std::byte>>) {
        called = true;
        return std::size_t{0};
    };
    EXPECT_FALSE(full.stream.write_in_place(fill, 100));

    Conn shut;
    ASSERT_TRUE(shut.stream.shutdown());
    auto after_shutdown = shut.stream.write_in_place(fill, 100);
    ASSERT_TRUE(after_shutdown);
    EXPECT_FALSE(*after_shutdown);

    Conn reset;
    reset.conn->reset = "reset";
    auto after_reset = reset.stream.write_in_place(fill, 100);
    ASSERT_TRUE(after_reset);
    EXPECT_FALSE(*after_reset);
    auto read_after_reset = reset.stream.read_in_place([](std::span<const std::span<const std::byte>>) {
        return std::size_t{0};
    });
    ASSERT_TRUE(read_after_reset);
    EXPECT_FALSE(*read_after_reset);
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace corvanta::netstack
