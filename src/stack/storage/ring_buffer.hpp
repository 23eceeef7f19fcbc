// RingBuffer<T>: a fixed-capacity ring of elements (octets for the TCP
// socket's send and receive buffers and the stack adapter's per-connection
// queues; metadata records inside PacketBuffer).
//
// State is the oldest element's index (`read_at`) and the number of stored
// elements (`len`). Position n counts from the oldest element; its storage
// index is (read_at + n) mod capacity. Nothing is ever shifted: copies happen
// in at most two contiguous steps, and the operations that hand out ranges
// (`enqueue_many`, `dequeue_many`, `get_allocated`) give one contiguous range,
// so they may give fewer elements than asked for when the range would wrap.
//
// Out-of-order data (TCP reassembly) is written into the free space past the
// stored elements with `write_unallocated` and counted as stored later with
// `enqueue_unallocated`; sent-but-unacknowledged data is read in place with
// `get_allocated` and dropped with `dequeue_allocated` once acknowledged.
//
// Storage: the capacity is fixed at construction, but the array is allocated
// only when an element is first written or reserved, and it is not
// zero-filled (elements are default-initialised, which leaves octets
// indeterminate); a large octet ring begins with a small array and moves to
// its full one when data needs it (see `reach`). A drained ring keeps its
// full array (`after_drain`), so a busy connection that drains and refills
// its rings all the time allocates nothing; `release_storage` gives the array
// back while the ring is empty (its owner calls it once the connection has
// been idle for a while, or when it ends), and the next write allocates
// again. An idle connection therefore costs no buffer memory, and a large
// buffer costs only the pages actually touched. No caller can tell: only elements that
// were written are ever read back (a reserved but unwritten slot would show
// stale contents after the first wrap anyway), and positions are kept.
// Octet arrays come from and go back to the OctetPool.
//
// Contract violations (`dequeue_allocated` beyond `len`, `enqueue_unallocated`
// beyond `window`) throw StackPanic. Not thread-safe; a ring shared between
// tasks is guarded by its owner's lock.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <span>
#include <utility>

#include "stack/panic.hpp"
#include "stack/storage/octet_pool.hpp"

namespace brindle {

template <class T>
class RingBuffer {
public:
    // A ring of capacity 0: accepts nothing, yields nothing.
    RingBuffer() = default;
    explicit RingBuffer(std::size_t capacity) : capacity_(capacity) {}

    RingBuffer(RingBuffer&& other) noexcept { *this = std::move(other); }
    RingBuffer& operator=(RingBuffer&& other) noexcept {
        if (this != &other) {
            free_storage();
            storage_ = std::exchange(other.storage_, nullptr);
            base_ = std::exchange(other.base_, 0);
            span_ = std::exchange(other.span_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
            read_at_ = std::exchange(other.read_at_, 0);
            length_ = std::exchange(other.length_, 0);
        }
        return *this;
    }
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;
    ~RingBuffer() { free_storage(); }

    std::size_t capacity() const { return capacity_; }
    // Number of stored elements.
    std::size_t len() const { return length_; }
    // Number of free elements.
    std::size_t window() const { return capacity_ - length_; }
    // Free elements reachable from the write position without wrapping.
    std::size_t contiguous_window() const { return std::min(window(), capacity_ - index_of(length_)); }
    bool is_empty() const { return length_ == 0; }
    bool is_full() const { return length_ == capacity_; }

    // Forgets every stored element and starts again at the beginning of the
    // storage; the storage itself is kept.
    void clear() {
        read_at_ = 0;
        length_ = 0;
    }

    // Starts an empty ring again at the beginning of its storage, where its
    // array lies (a small one included), so that the next writes neither
    // wrap nor outgrow a small array; does nothing while elements are stored.
    // The caller makes sure that nothing written past the stored elements
    // (`write_unallocated`) is still wanted.
    void rewind() {
        if (length_ != 0) return;
        read_at_ = 0;
        if (storage_ != nullptr && span_ < capacity_) base_ = 0;
    }

    // For the owner to call where the ring may have run empty: a small array
    // goes back at once (an idle connection keeps none, and taking one again
    // costs little), a full one stays for the next data, which starts at its
    // beginning, until `release_storage`. Does nothing while elements are
    // stored; the caller makes sure, as for `rewind`, that nothing written
    // past them is wanted.
    void after_drain() {
        if (length_ != 0) return;
        if (storage_ != nullptr && span_ < capacity_) {
            free_storage();
        } else {
            rewind();
        }
    }

    // Whether the storage array is allocated now.
    bool has_storage() const { return storage_ != nullptr; }
    // Gives the storage back while nothing is stored; positions are kept.
    // The caller makes sure that nothing written past the stored elements
    // (`write_unallocated`) is still wanted.
    void release_storage() {
        if (length_ == 0) free_storage();
    }

    // Copies as much of `data` as fits to the end of the stored elements, in
    // up to two steps; returns the number copied. An empty ring starts again
    // at the beginning of the storage (`rewind`).
    std::size_t enqueue_slice(std::span<const T> data) {
        rewind();
        std::size_t done = 0;
        for (int step = 0; step < 2 && done < data.size(); ++step) {
            const std::size_t n = std::min(data.size() - done, contiguous_window());
            if (n == 0) break;
            T* dst = reach(index_of(length_), n);
            std::copy_n(data.data() + done, n, dst);
            length_ += n;
            done += n;
        }
        return done;
    }

    // Moves up to target.size() of the oldest elements into `target`, in up
    // to two steps; returns the number moved. `read_at` stays where the copy
    // ended even when the ring becomes empty.
    std::size_t dequeue_slice(std::span<T> target) {
        std::size_t done = 0;
        for (int step = 0; step < 2 && done < target.size(); ++step) {
            const std::span<T> front = dequeue_many(target.size() - done);
            if (front.empty()) break;
            std::copy_n(front.data(), front.size(), target.data() + done);
            done += front.size();
        }
        return done;
    }

    // Reserves up to n elements of the contiguous window and returns them for
    // the caller to fill; `len` grows by the size of the returned range. An
    // empty ring starts again at the beginning of the storage.
    std::span<T> enqueue_many(std::size_t n) {
        rewind();
        const std::size_t count = std::min(n, contiguous_window());
        if (count == 0) return {};
        T* start = reach(index_of(length_), count);
        length_ += count;
        return {start, count};
    }

    // Removes up to n of the oldest elements that lie contiguously from
    // `read_at` and returns them (valid until the next write to the ring).
    std::span<T> dequeue_many(std::size_t n) {
        const std::size_t count = std::min({n, length_, capacity_ - read_at_});
        if (count == 0) return {};
        T* start = storage_ + (read_at_ - base_);
        read_at_ = (read_at_ + count) % capacity_;
        length_ -= count;
        return {start, count};
    }

    // Copies `data` into the free space beginning `offset` elements after the
    // stored ones, in up to two steps, without counting it as stored; returns
    // the number copied. Nothing is copied when `offset` is not below
    // `window`.
    std::size_t write_unallocated(std::size_t offset, std::span<const T> data) {
        if (offset > window()) return 0;
        const std::size_t free_after = window() - offset;
        std::size_t done = 0;
        for (int step = 0; step < 2 && done < data.size(); ++step) {
            const std::size_t start = index_of(length_ + offset + done);
            const std::size_t n = std::min({data.size() - done, free_after - done, capacity_ - start});
            if (n == 0) break;
            std::copy_n(data.data() + done, n, reach(start, n));
            done += n;
        }
        return done;
    }

    // Up to `max` free elements reachable from the write position without
    // wrapping, for the caller to fill and then count with
    // `enqueue_unallocated`.
    std::span<T> contiguous_free(std::size_t max) {
        const std::size_t n = std::min(max, contiguous_window());
        if (n == 0) return {};
        return {reach(index_of(length_), n), n};
    }

    // Free elements reachable from the write position inside the array held
    // now, so that filling them takes no larger one: all of `window` with
    // the full array, what is left of a small one, and a small array's worth
    // while none is held (0 once a small array is full).
    std::size_t held_window() const {
        const std::size_t at = index_of(length_);
        if (storage_ == nullptr) {
            const std::size_t small = small_span(at);
            return small > 0 ? std::min(window(), small) : window();
        }
        if (span_ == capacity_) return window();
        if (at < base_ || at >= base_ + span_) return 0;
        return std::min(window(), base_ + span_ - at);
    }

    // Up to `max` free elements past the stored ones in up to two ranges
    // (the second from the storage's start, once the first reaches its end),
    // for the caller to fill and then count with `enqueue_unallocated`. Both
    // stay valid until the ring is next changed.
    std::array<std::span<T>, 2> free_ranges(std::size_t max) {
        const std::size_t total = std::min(max, window());
        const std::size_t first = std::min(total, capacity_ - index_of(length_));
        const std::size_t second = total - first;
        if (first == 0) return {};
        // Two ranges never share a small array: take the full one first, so
        // that reaching the second cannot move the first.
        if (second > 0) reach(0, capacity_);
        std::array<std::span<T>, 2> out{std::span<T>(reach(index_of(length_), first), first), std::span<T>()};
        if (second > 0) out[1] = std::span<T>(reach(0, second), second);
        return out;
    }

    // Counts n elements already written past the stored ones (with
    // `write_unallocated` or into `contiguous_free`) as stored. n above
    // `window` throws StackPanic.
    void enqueue_unallocated(std::size_t n) {
        if (n > window()) panic("assertion failed: count <= self.window()");
        if (n > 0) {
            // (Normally written already; reaching them again costs nothing.)
            const std::size_t first = std::min(n, capacity_ - index_of(length_));
            reach(index_of(length_), first);
            if (first < n) reach(0, n - first);
        }
        length_ += n;
    }

    // Up to n stored elements beginning `offset` elements after the oldest,
    // without removing them: one contiguous range, so it ends early at the end
    // of the storage. Empty when `offset` exceeds `len`.
    std::span<const T> get_allocated(std::size_t offset, std::size_t n) const {
        if (offset > length_) return {};
        const std::size_t start = index_of(offset);
        const std::size_t count = std::min({n, length_ - offset, capacity_ - start});
        if (count == 0) return {};
        return {storage_ + (start - base_), count};
    }
    // The same range, writable (stored elements edited in place).
    std::span<T> get_allocated(std::size_t offset, std::size_t n) {
        const std::span<const T> range = std::as_const(*this).get_allocated(offset, n);
        return {const_cast<T*>(range.data()), range.size()};
    }

    // Drops the n oldest elements. n above `len` throws StackPanic.
    void dequeue_allocated(std::size_t n) {
        if (n > length_) panic("assertion failed: count <= self.len()");
        read_at_ = index_of(n);
        length_ -= n;
    }

private:
    // Storage index of position n; 0 for a ring of capacity 0.
    std::size_t index_of(std::size_t n) const { return capacity_ == 0 ? 0 : (read_at_ + n) % capacity_; }

    // The storage of elements [index, index + n) (storage indices within one
    // pass of the ring, n >= 1), allocated on first use; `new T[]`
    // default-initialises, so octets are not zero-filled.
    //
    // A large octet ring starts with a small array that holds the storage
    // indices from where the first element went: a connection that carries
    // a few hundred octets at a time then never touches a large array, whose
    // touched pages would stay with the process after the array is released.
    // The first element outside the small array moves the ring to its full
    // array (the small one's contents copied to their places).
    T* reach(std::size_t index, std::size_t n) {
        if (storage_ != nullptr && index >= base_ && index + n <= base_ + span_) return storage_ + (index - base_);
        if (storage_ == nullptr) {
            const std::size_t span = small_span(index);
            if (n <= span) {
                storage_ = new T[span];
                base_ = index;
                span_ = span;
                return storage_;
            }
        }
        T* full = nullptr;
        if constexpr (std::is_same_v<T, std::uint8_t>) {
            full = OctetPool::take(capacity_);
        } else {
            full = new T[capacity_];
        }
        if (storage_ != nullptr) {
            std::copy_n(storage_, span_, full + base_);
            delete[] storage_;
        }
        storage_ = full;
        base_ = 0;
        span_ = capacity_;
        return storage_ + index;
    }
    // The stretch a small array takes when the first element goes to
    // storage index `index`; 0 for a ring that takes its full array at once
    // (not octets, or not large enough to be worth two arrays).
    std::size_t small_span(std::size_t index) const {
        if constexpr (std::is_same_v<T, std::uint8_t>) {
            if (capacity_ > 2 * kSmallOctets) return std::min(kSmallOctets, capacity_ - index);
        }
        return 0;
    }
    void free_storage() noexcept {
        if (storage_ == nullptr) return;
        if constexpr (std::is_same_v<T, std::uint8_t>) {
            if (span_ == capacity_) {
                OctetPool::give(storage_, capacity_);
            } else {
                delete[] storage_;
            }
        } else {
            delete[] storage_;
        }
        storage_ = nullptr;
        base_ = 0;
        span_ = 0;
    }

    static constexpr std::size_t kSmallOctets = 2048;

    T* storage_ = nullptr;
    // The storage index of storage_[0] and the number of elements held: the
    // whole ring (0, capacity), or the small array's stretch of it.
    std::size_t base_ = 0;
    std::size_t span_ = 0;
    std::size_t capacity_ = 0;
    std::size_t read_at_ = 0;
    std::size_t length_ = 0;
};

}  // namespace brindle
