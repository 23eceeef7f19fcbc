// Emptied packet buffers on their way back to whoever fills packets, so that
// a busy packet path reuses its buffers instead of allocating one per packet
// (and freeing it on another thread, under the allocator's lock). Bounded in
// count and in octets: buffers of 64 KB segments would otherwise pin a lot
// of memory once the traffic is over. Not thread-safe: its owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvanta::base {

class SpareBuffers {
public:
    static constexpr std::size_t kMaxBuffers = 1024;
    static constexpr std::size_t kMaxOctets = std::size_t(4) << 20;

    // Keeps what fits of `buffers` (emptied) and frees the rest; `buffers`
    // is left empty.
    void give(std::vector<std::vector<std::uint8_t>>& buffers) {
        for (auto& b : buffers) {
            if (kept_.size() >= kMaxBuffers || octets_ + b.capacity() > kMaxOctets) continue;
            b.clear();
            octets_ += b.capacity();
            kept_.push_back(std::move(b));
        }
        buffers.clear();
    }
    // Appends every buffer kept to `out`.
    void take(std::vector<std::vector<std::uint8_t>>& out) {
        for (auto& b : kept_) out.push_back(std::move(b));
        kept_.clear();
        octets_ = 0;
    }
    std::size_t size() const { return kept_.size(); }

private:
    std::vector<std::vector<std::uint8_t>> kept_;
    std::size_t octets_ = 0;
};

}  // namespace corvanta::base
