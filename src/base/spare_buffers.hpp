// Packet buffers on their way back to whoever fills packets, so that a busy
// packet path reuses its buffers instead of allocating one per packet (and
// freeing it on another thread, under the allocator's lock). A buffer keeps
// its size and its old bytes: the filler overwrites them and sets the size
// to the new packet's, and a size kept is one the filler can read into
// without the zero-fill that growing a vector costs. Bounded in
// count per holder and in octets across every holder of the process
// together: there are several per lane of the stack, and buffers of 64 KB
// segments would otherwise pin a lot of memory once the traffic is over.
// Past the bound a buffer goes back to the allocator. Not thread-safe: its
// owner guards it (the count across holders is atomic).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvanta::base {

class SpareBuffers {
public:
    static constexpr std::size_t kMaxBuffers = 1024;
    // Across all holders of the process.
    static constexpr std::size_t kMaxTotalOctets = std::size_t(6) << 20;

    SpareBuffers() = default;
    SpareBuffers(const SpareBuffers&) = delete;
    SpareBuffers& operator=(const SpareBuffers&) = delete;
    ~SpareBuffers() { release(octets_); }

    // Keeps what fits of `buffers` (as they are) and frees the rest;
    // `buffers` is left empty.
    void give(std::vector<std::vector<std::uint8_t>>& buffers) {
        for (auto& b : buffers) {
            if (kept_.size() >= kMaxBuffers || !reserve(b.capacity())) continue;
            octets_ += b.capacity();
            kept_.push_back(std::move(b));
        }
        buffers.clear();
    }
    // Appends every buffer kept to `out`.
    void take(std::vector<std::vector<std::uint8_t>>& out) {
        for (auto& b : kept_) out.push_back(std::move(b));
        kept_.clear();
        release(octets_);
        octets_ = 0;
    }
    std::size_t size() const { return kept_.size(); }
    // What every holder of the process keeps now.
    static std::size_t total_octets() { return total_.load(std::memory_order_relaxed); }

private:
    static bool reserve(std::size_t n) {
        std::size_t now = total_.load(std::memory_order_relaxed);
        do {
            if (now + n > kMaxTotalOctets) return false;
        } while (!total_.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
        return true;
    }
    static void release(std::size_t n) { total_.fetch_sub(n, std::memory_order_relaxed); }

    inline static std::atomic<std::size_t> total_{0};
    std::vector<std::vector<std::uint8_t>> kept_;
    std::size_t octets_ = 0;
};

}  // namespace corvanta::base
