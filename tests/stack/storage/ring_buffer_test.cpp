#include "stack/storage/ring_buffer.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brindle {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Ring = RingBuffer<std::uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text(std::span<const std::uint8_t> s) { return std::string(s.begin(), s.end()); }

// Whole stored content, oldest first, read without removing it.
std::string contents(const Ring& ring) {
    std::string out;
    while (out.size() < ring.len()) {
        const auto part = ring.get_allocated(out.size(), ring.len());
        if (part.empty()) break;
        out += text(part);
    }
    return out;
}

// Rotates an empty ring so that its read position is `read_at`.
void rotate(Ring& ring, std::size_t read_at) {
    ring.clear();
    Bytes filler(read_at, '_');
    ASSERT_EQ(ring.enqueue_slice(filler), read_at);
    ring.dequeue_allocated(read_at);
}

// One step of an operation-sequence table.
struct Step {
    enum Op { EnqueueSlice, DequeueSlice, EnqueueMany, DequeueMany, WriteUnallocated, EnqueueUnallocated,
              GetAllocated, DequeueAllocated } op;
    std::size_t offset = 0;  // WriteUnallocated, GetAllocated
    std::size_t n = 0;       // element count asked for
    std::string data;        // written, or expected to be read / handed out
    std::size_t result = 0;  // expected count returned
    std::string after;       // expected stored contents after the step
};

struct Sequence {
    const char* name;
    std::size_t capacity;
    std::vector<Step> steps;
};

void run(const Sequence& seq) {
    SCOPED_TRACE(seq.name);
    Ring ring(seq.capacity);
    for (std::size_t i = 0; i < seq.steps.size(); ++i) {
        const Step& s = seq.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        switch (s.op) {
            case Step::EnqueueSlice:
                EXPECT_EQ(ring.enqueue_slice(bytes(s.data)), s.result);
                break;
            case Step::DequeueSlice: {
                Bytes out(s.n, 0);
                const std::size_t n = ring.dequeue_slice(out);
                EXPECT_EQ(n, s.result);
                EXPECT_EQ(text(std::span(out).first(n)), s.data);
                break;
            }
            case Step::EnqueueMany: {
                auto range = ring.enqueue_many(s.n);
                EXPECT_EQ(range.size(), s.result);
                for (std::size_t k = 0; k < range.size(); ++k) range[k] = static_cast<std::uint8_t>(s.data[k]);
                break;
            }
            case Step::DequeueMany: {
                auto range = ring.dequeue_many(s.n);
                EXPECT_EQ(range.size(), s.result);
                EXPECT_EQ(text(range), s.data);
                break;
            }
            case Step::WriteUnallocated:
                EXPECT_EQ(ring.write_unallocated(s.offset, bytes(s.data)), s.result);
                break;
            case Step::EnqueueUnallocated:
                ring.enqueue_unallocated(s.n);
                break;
            case Step::GetAllocated: {
                auto range = ring.get_allocated(s.offset, s.n);
                EXPECT_EQ(range.size(), s.result);
                EXPECT_EQ(text(range), s.data);
                break;
            }
            case Step::DequeueAllocated:
                ring.dequeue_allocated(s.n);
                break;
        }
        EXPECT_EQ(contents(ring), s.after);
        EXPECT_EQ(ring.len(), s.after.size());
        EXPECT_EQ(ring.window(), seq.capacity - s.after.size());
    }
}

TEST(RingBuffer, OperationSequences) {
    using S = Step;
    const std::vector<Sequence> table = {
        {"enqueue then dequeue in two steps across the end", 8,
         {{S::EnqueueSlice, 0, 0, "abcdef", 6, "abcdef"},
          {S::DequeueSlice, 0, 4, "abcd", 4, "ef"},
          // write position 6: two free octets before the end, four after wrap
          {S::EnqueueSlice, 0, 0, "ghijklmn", 6, "efghijkl"},
          {S::GetAllocated, 0, 8, "efgh", 4, "efghijkl"},  // one contiguous range only
          {S::GetAllocated, 4, 8, "ijkl", 4, "efghijkl"},
          {S::DequeueSlice, 0, 8, "efghijkl", 8, ""}}},
        {"dequeue_many hands out the contiguous front only", 8,
         {{S::EnqueueSlice, 0, 0, "abcdef", 6, "abcdef"},
          {S::DequeueAllocated, 0, 5, "", 0, "f"},
          {S::EnqueueSlice, 0, 0, "ghij", 4, "fghij"},
          {S::DequeueMany, 0, 10, "fgh", 3, "ij"},
          {S::DequeueMany, 0, 10, "ij", 2, ""},
          {S::DequeueMany, 0, 10, "", 0, ""}}},
        {"enqueue_many reserves the contiguous window only", 8,
         {{S::EnqueueSlice, 0, 0, "abcdef", 6, "abcdef"},
          {S::DequeueAllocated, 0, 4, "", 0, "ef"},
          {S::EnqueueMany, 0, 5, "gh", 2, "efgh"},
          {S::EnqueueMany, 0, 5, "ijkl", 4, "efghijkl"},
          {S::EnqueueMany, 0, 1, "", 0, "efghijkl"}}},
        {"out-of-order octets written past the data, then counted", 8,
         {{S::EnqueueSlice, 0, 0, "ab", 2, "ab"},
          {S::WriteUnallocated, 2, 0, "ef", 2, "ab"},
          {S::WriteUnallocated, 0, 0, "cd", 2, "ab"},
          {S::EnqueueUnallocated, 0, 4, "", 0, "abcdef"},
          {S::WriteUnallocated, 1, 0, "xyz", 1, "abcdef"},  // limited to the free space after offset
          {S::WriteUnallocated, 2, 0, "z", 0, "abcdef"},    // offset equal to window: nothing
          {S::WriteUnallocated, 3, 0, "z", 0, "abcdef"}}},  // offset beyond window: nothing
        {"write_unallocated wraps in two steps", 8,
         {{S::EnqueueSlice, 0, 0, "abcdef", 6, "abcdef"},
          {S::DequeueAllocated, 0, 5, "", 0, "f"},
          // stored: index 5; free: 6, 7, then 0..4
          {S::WriteUnallocated, 1, 0, "hijklm", 6, "f"},
          {S::WriteUnallocated, 0, 0, "g", 1, "f"},
          {S::EnqueueUnallocated, 0, 7, "", 0, "fghijklm"},
          {S::GetAllocated, 0, 8, "fgh", 3, "fghijklm"},
          {S::GetAllocated, 3, 8, "ijklm", 5, "fghijklm"},
          {S::GetAllocated, 8, 8, "", 0, "fghijklm"},
          {S::GetAllocated, 9, 8, "", 0, "fghijklm"}}},
        {"a fresh fill after emptying starts at the beginning", 8,
         {{S::EnqueueSlice, 0, 0, "abcde", 5, "abcde"},
          {S::DequeueSlice, 0, 5, "abcde", 5, ""},
          // read_at stayed at 5; the enqueue resets it, so all six are contiguous
          {S::EnqueueSlice, 0, 0, "uvwxyz", 6, "uvwxyz"},
          {S::GetAllocated, 0, 8, "uvwxyz", 6, "uvwxyz"}}},
        {"capacity 0 accepts and yields nothing", 0,
         {{S::EnqueueSlice, 0, 0, "ab", 0, ""},
          {S::EnqueueMany, 0, 3, "", 0, ""},
          {S::WriteUnallocated, 0, 0, "ab", 0, ""},
          {S::GetAllocated, 0, 3, "", 0, ""},
          {S::DequeueMany, 0, 3, "", 0, ""},
          {S::DequeueSlice, 0, 3, "", 0, ""},
          {S::DequeueAllocated, 0, 0, "", 0, ""},
          {S::EnqueueUnallocated, 0, 0, "", 0, ""}}},
    };
    for (const Sequence& seq : table) run(seq);
}

TEST(RingBuffer, EnqueueIntoEmptyRingResetsReadPosition) {
    Ring ring(8);
    rotate(ring, 5);
    EXPECT_EQ(ring.contiguous_window(), 3u);  // before the fill: from index 5 to the end
    ASSERT_EQ(ring.enqueue_slice(bytes("abcdef")), 6u);
    EXPECT_EQ(text(ring.get_allocated(0, 8)), "abcdef");  // indices 0-5 in one range
    EXPECT_EQ(ring.contiguous_window(), 2u);

    rotate(ring, 5);
    EXPECT_EQ(ring.enqueue_many(6).size(), 6u);  // enqueue_many resets it too
}

TEST(RingBuffer, WriteUnallocatedNeverResetsReadPosition) {
    Ring ring(8);
    rotate(ring, 6);
    // Free space starts at index 6: "ab" lands on 6-7, "cdef" on 0-3.
    ASSERT_EQ(ring.write_unallocated(0, bytes("abcdef")), 6u);
    ring.enqueue_unallocated(6);
    EXPECT_EQ(text(ring.get_allocated(0, 8)), "ab");
    EXPECT_EQ(text(ring.get_allocated(2, 8)), "cdef");
}

// A large ring keeps a few octets in a small array and moves to its full
// array when data goes beyond it; no operation can tell the difference, and
// an emptied ring gives its array back and takes a new one when written.
TEST(RingBuffer, LargeRingStartsSmallAndKeepsItsDataWhenItGrows) {
    Ring ring(10000);
    EXPECT_FALSE(ring.has_storage());
    rotate(ring, 9000);
    ASSERT_TRUE(ring.has_storage());
    ring.release_storage();
    EXPECT_FALSE(ring.has_storage());

    // Out of order first (past a hole of 500 octets), then the hole, which
    // reaches outside the small array's stretch.
    const std::string b(300, 'b');
    ASSERT_EQ(ring.write_unallocated(500, bytes(b)), 300u);
    const std::string a(500, 'a');
    ASSERT_EQ(ring.write_unallocated(0, bytes(a)), 500u);
    ring.enqueue_unallocated(800);
    EXPECT_EQ(contents(ring), a + b);

    // Across the end of the storage (the write wraps to index 0).
    const std::string c(3000, 'c');
    ASSERT_EQ(ring.enqueue_slice(bytes(c)), 3000u);
    EXPECT_EQ(text(ring.get_allocated(0, 10000)), a + b + c.substr(0, 200));  // up to the end
    EXPECT_EQ(contents(ring), a + b + c);

    std::vector<std::uint8_t> out(10000);
    out.resize(ring.dequeue_slice(out));
    EXPECT_EQ(text(out), a + b + c);
    ring.release_storage();
    EXPECT_FALSE(ring.has_storage());
    ASSERT_EQ(ring.enqueue_slice(bytes("again")), 5u);
    EXPECT_EQ(contents(ring), "again");
    // Reserved and handed out in place: the small array's stretch or beyond.
    ASSERT_EQ(ring.contiguous_free(4).size(), 4u);
    ring.enqueue_unallocated(0);
    const auto big = ring.enqueue_many(5000);
    ASSERT_EQ(big.size(), 5000u);
    std::fill(big.begin(), big.end(), std::uint8_t('z'));
    EXPECT_EQ(contents(ring), "again" + std::string(5000, 'z'));
}

// Free room handed out in place in two ranges across the end of the
// storage: filled and counted, it reads back after what was stored, in
// order, also where the stored part sat in a small array that the second
// range's reach replaces.
TEST(RingBuffer, FreeRangesAcrossTheEndReadBackInOrder) {
    struct Case {
        const char* name;
        std::size_t capacity;
        std::size_t read_at;
        std::size_t stored;
        std::size_t max;
        std::size_t first, second;  // expected range sizes
    };
    const Case cases[] = {
        {"wraps", 16, 10, 4, 100, 2, 10},
        {"within the first", 16, 10, 4, 2, 2, 0},
        {"full", 16, 10, 16, 100, 0, 0},
        {"small array then full", 10000, 9000, 100, 2000, 900, 1100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ring ring(c.capacity);
        rotate(ring, c.read_at);
        ring.release_storage();  // a large ring takes a small array again
        std::string stored;
        for (std::size_t i = 0; i < c.stored; ++i) stored += char('a' + i % 26);
        ASSERT_EQ(ring.write_unallocated(0, bytes(stored)), c.stored);
        ring.enqueue_unallocated(c.stored);
        const auto ranges = ring.free_ranges(c.max);
        EXPECT_EQ(ranges[0].size(), c.first);
        EXPECT_EQ(ranges[1].size(), c.second);
        std::string added;
        for (const auto& r : ranges) {
            for (auto& octet : r) {
                octet = std::uint8_t('0' + added.size() % 10);
                added += char(octet);
            }
        }
        ring.enqueue_unallocated(added.size());
        EXPECT_EQ(contents(ring), stored + added);
    }
}

// A drained ring keeps a full array (a busy connection allocates nothing per
// refill) and starts again at its beginning; a small array goes back at
// once; release_storage gives the kept array back to the shared pool.
TEST(RingBuffer, DrainedRingKeepsItsFullArrayUntilReleased) {
    constexpr std::size_t kSize = 10007;  // a size no other ring uses
    const std::size_t in_use = OctetPool::arrays_in_use(kSize);
    Ring ring(kSize);
    rotate(ring, 3000);  // past the small array's stretch: the full array
    ASSERT_EQ(OctetPool::arrays_in_use(kSize), in_use + 1);
    ASSERT_EQ(ring.enqueue_slice(bytes("abc")), 3u);
    ring.dequeue_allocated(3);
    ring.after_drain();
    ASSERT_TRUE(ring.has_storage());
    for (int refill = 0; refill < 3; ++refill) {
        ASSERT_EQ(ring.enqueue_slice(Bytes(kSize, 'x')), kSize);  // the whole ring, unwrapped
        EXPECT_EQ(ring.get_allocated(0, kSize).size(), kSize);
        ring.dequeue_allocated(kSize);
        ring.after_drain();
    }
    EXPECT_TRUE(ring.has_storage());
    EXPECT_EQ(OctetPool::arrays_in_use(kSize), in_use + 1) << "a refill took another array";
    ring.after_drain();  // again on an empty ring: still kept
    EXPECT_TRUE(ring.has_storage());
    ring.release_storage();
    EXPECT_FALSE(ring.has_storage());
    EXPECT_EQ(OctetPool::arrays_in_use(kSize), in_use);

    // Stored elements hold the array; a small array goes when drained.
    Ring small(kSize);
    ASSERT_EQ(small.enqueue_slice(bytes("hello")), 5u);
    small.after_drain();
    EXPECT_TRUE(small.has_storage());
    small.dequeue_allocated(5);
    small.after_drain();
    EXPECT_FALSE(small.has_storage());
    EXPECT_EQ(OctetPool::arrays_in_use(kSize), in_use);
}

TEST(RingBuffer, ContractViolationsThrow) {
    Ring ring(4);
    ASSERT_EQ(ring.enqueue_slice(bytes("abc")), 3u);
    try {
        ring.dequeue_allocated(4);
        FAIL() << "no exception";
    } catch (const StackPanic& e) {
        EXPECT_STREQ(e.what(), "assertion failed: count <= self.len()");
    }
    try {
        ring.enqueue_unallocated(2);
        FAIL() << "no exception";
    } catch (const StackPanic& e) {
        EXPECT_STREQ(e.what(), "assertion failed: count <= self.window()");
    }
    EXPECT_EQ(contents(ring), "abc");  // nothing changed by the refused calls
}

TEST(RingBuffer, ClearKeepsCapacityAndStartsAtBeginning) {
    Ring ring(4);
    ASSERT_EQ(ring.enqueue_slice(bytes("abc")), 3u);
    ring.dequeue_allocated(2);
    ring.clear();
    EXPECT_TRUE(ring.is_empty());
    EXPECT_EQ(ring.capacity(), 4u);
    EXPECT_EQ(ring.contiguous_window(), 4u);
}

TEST(RingBuffer, LargeRingAllocatesOnFirstWriteOnly) {
    // A socket-sized ring that is only queried never needs its storage.
    Ring ring(327660);
    EXPECT_EQ(ring.window(), 327660u);
    EXPECT_TRUE(ring.get_allocated(0, 10).empty());
    EXPECT_TRUE(ring.dequeue_many(10).empty());
    Bytes out(10);
    EXPECT_EQ(ring.dequeue_slice(out), 0u);
    ASSERT_EQ(ring.write_unallocated(1000, bytes("late")), 4u);
    ASSERT_EQ(ring.write_unallocated(0, Bytes(1000, 'x')), 1000u);
    ring.enqueue_unallocated(1004);
    EXPECT_EQ(text(ring.get_allocated(1000, 10)), "late");
}

TEST(RingBuffer, MoveLeavesSourceEmpty) {
    Ring a(4);
    ASSERT_EQ(a.enqueue_slice(bytes("ab")), 2u);
    Ring b = std::move(a);
    EXPECT_EQ(contents(b), "ab");
    EXPECT_EQ(a.capacity(), 0u);  // NOLINT(bugprone-use-after-move): moved-from state is specified
    EXPECT_EQ(a.len(), 0u);
}

// Random operations against a plain model: a deque of stored octets plus the
// octets known to be written past them (by write_unallocated).
TEST(RingBuffer, RandomOperationsMatchModel) {
    for (std::size_t capacity : {1u, 2u, 7u, 16u}) {
        std::mt19937 rng(static_cast<unsigned>(capacity) * 7919u);
        Ring ring(capacity);
        std::deque<std::uint8_t> stored;
        std::vector<std::optional<std::uint8_t>> ahead;  // positions after the stored octets
        std::uint8_t next = 0;
        auto fresh = [&](std::size_t n) {
            Bytes b(n);
            for (auto& x : b) x = next++;
            return b;
        };
        auto pick = [&](std::size_t max) { return std::uniform_int_distribution<std::size_t>(0, max)(rng); };

        for (int iter = 0; iter < 4000; ++iter) {
            SCOPED_TRACE("capacity " + std::to_string(capacity) + " iteration " + std::to_string(iter));
            const std::size_t window = capacity - stored.size();
            switch (pick(7)) {
                case 0: {  // enqueue_slice
                    if (stored.empty()) ahead.clear();  // the read position may move
                    const Bytes data = fresh(pick(capacity + 2));
                    const std::size_t n = ring.enqueue_slice(data);
                    ASSERT_EQ(n, std::min(data.size(), window));
                    stored.insert(stored.end(), data.begin(), data.begin() + static_cast<long>(n));
                    ahead.erase(ahead.begin(), ahead.begin() + static_cast<long>(std::min(n, ahead.size())));
                    break;
                }
                case 1: {  // dequeue_slice
                    Bytes out(pick(capacity + 2));
                    const std::size_t n = ring.dequeue_slice(out);
                    ASSERT_EQ(n, std::min(out.size(), stored.size()));
                    for (std::size_t k = 0; k < n; ++k) {
                        ASSERT_EQ(out[k], stored.front());
                        stored.pop_front();
                    }
                    break;
                }
                case 2: {  // enqueue_many
                    if (stored.empty()) ahead.clear();
                    const std::size_t want = pick(capacity + 2);
                    auto range = ring.enqueue_many(want);
                    ASSERT_LE(range.size(), std::min(want, window));
                    if (want > 0 && window > 0) { ASSERT_GT(range.size(), 0u); }
                    const Bytes data = fresh(range.size());
                    std::copy(data.begin(), data.end(), range.begin());
                    stored.insert(stored.end(), data.begin(), data.end());
                    ahead.erase(ahead.begin(),
                                ahead.begin() + static_cast<long>(std::min(range.size(), ahead.size())));
                    break;
                }
                case 3: {  // dequeue_many
                    const std::size_t want = pick(capacity + 2);
                    auto range = ring.dequeue_many(want);
                    ASSERT_LE(range.size(), std::min(want, stored.size()));
                    if (want > 0 && !stored.empty()) { ASSERT_GT(range.size(), 0u); }
                    for (std::uint8_t x : range) {
                        ASSERT_EQ(x, stored.front());
                        stored.pop_front();
                    }
                    break;
                }
                case 4: {  // write_unallocated
                    const std::size_t offset = pick(window + 1);
                    const Bytes data = fresh(pick(capacity));
                    const std::size_t n = ring.write_unallocated(offset, data);
                    ASSERT_EQ(n, offset > window ? 0 : std::min(data.size(), window - offset));
                    if (ahead.size() < offset + n) ahead.resize(offset + n);
                    for (std::size_t k = 0; k < n; ++k) ahead[offset + k] = data[k];
                    break;
                }
                case 5: {  // enqueue_unallocated of the octets known to be written
                    std::size_t known = 0;
                    while (known < ahead.size() && known < window && ahead[known]) ++known;
                    const std::size_t n = pick(known);
                    ring.enqueue_unallocated(n);
                    for (std::size_t k = 0; k < n; ++k) stored.push_back(*ahead[k]);
                    ahead.erase(ahead.begin(), ahead.begin() + static_cast<long>(n));
                    break;
                }
                case 6: {  // get_allocated
                    const std::size_t offset = pick(stored.size() + 1);
                    const std::size_t want = pick(capacity + 1);
                    auto range = ring.get_allocated(offset, want);
                    if (offset > stored.size()) {
                        ASSERT_TRUE(range.empty());
                        break;
                    }
                    ASSERT_LE(range.size(), std::min(want, stored.size() - offset));
                    if (want > 0 && offset < stored.size()) { ASSERT_GT(range.size(), 0u); }
                    for (std::size_t k = 0; k < range.size(); ++k) ASSERT_EQ(range[k], stored[offset + k]);
                    break;
                }
                case 7: {  // dequeue_allocated
                    const std::size_t n = pick(stored.size());
                    ring.dequeue_allocated(n);
                    stored.erase(stored.begin(), stored.begin() + static_cast<long>(n));
                    break;
                }
            }
            if (ahead.size() > capacity - stored.size()) ahead.resize(capacity - stored.size());
            ASSERT_EQ(ring.len(), stored.size());
            ASSERT_EQ(ring.window(), capacity - stored.size());
            ASSERT_LE(ring.contiguous_window(), ring.window());
            ASSERT_EQ(contents(ring), std::string(stored.begin(), stored.end()));
        }
    }
}

}  // namespace
}  // namespace brindle
