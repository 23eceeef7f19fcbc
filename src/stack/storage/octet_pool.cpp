#include "stack/storage/octet_pool.hpp"

#include <mutex>
#include <unordered_map>
#include <vector>

namespace brindle {
namespace {

using Clock = std::chrono::steady_clock;

// Kept beyond the arrays in use: enough for a few connections that start
// while others end.
constexpr std::size_t kSpareArrays = 4;

struct Kept {
    std::uint8_t* array;
    Clock::time_point since;
};

struct SizeClass {
    // Oldest first: taking from the back reuses the array touched last.
    std::vector<Kept> free;
    std::size_t in_use = 0;
};

struct Pool {
    std::mutex mu;
    std::unordered_map<std::size_t, SizeClass> sizes;
    std::size_t bytes = 0;
};

Pool& pool() {
    // The allocator's pool: process-wide so that every stack's rings reuse the
    // same arrays. Never destroyed: rings may be released during static
    // destruction.
    static Pool* p = new Pool;
    return *p;
}

}  // namespace

std::uint8_t* OctetPool::take(std::size_t size) {
    Pool& p = pool();
    {
        std::lock_guard g(p.mu);
        SizeClass& c = p.sizes[size];
        ++c.in_use;
        if (!c.free.empty()) {
            std::uint8_t* a = c.free.back().array;
            c.free.pop_back();
            p.bytes -= size;
            return a;
        }
    }
    try {
        return new std::uint8_t[size];
    } catch (...) {
        std::lock_guard g(p.mu);
        --p.sizes[size].in_use;
        throw;
    }
}

void OctetPool::give(std::uint8_t* array, std::size_t size) noexcept {
    if (array == nullptr) return;
    Pool& p = pool();
    const Clock::time_point now = Clock::now();
    {
        std::lock_guard g(p.mu);
        SizeClass& c = p.sizes[size];
        if (c.in_use > 0) --c.in_use;
        if (c.free.size() < c.in_use + kSpareArrays) {
            try {
                c.free.push_back(Kept{array, now});
                p.bytes += size;
                return;
            } catch (...) {
                // (No room for the record: the array goes back below.)
            }
        }
    }
    delete[] array;
}

void OctetPool::trim(Clock::duration idle) noexcept {
    Pool& p = pool();
    const Clock::time_point cut = Clock::now() - idle;
    std::vector<std::uint8_t*> gone;
    {
        std::lock_guard g(p.mu);
        for (auto& [size, c] : p.sizes) {
            // The oldest lie first.
            auto end = c.free.begin();
            while (end != c.free.end() && (idle == Clock::duration::zero() || end->since <= cut)) ++end;
            for (auto it = c.free.begin(); it != end; ++it) {
                try {
                    gone.push_back(it->array);
                } catch (...) {
                    delete[] it->array;
                }
                p.bytes -= size;
            }
            c.free.erase(c.free.begin(), end);
        }
    }
    // Outside the lock: giving pages back to the system takes a while.
    for (std::uint8_t* a : gone) delete[] a;
}

std::size_t OctetPool::kept_arrays(std::size_t size) {
    Pool& p = pool();
    std::lock_guard g(p.mu);
    auto it = p.sizes.find(size);
    return it == p.sizes.end() ? 0 : it->second.free.size();
}

std::size_t OctetPool::kept_bytes() {
    Pool& p = pool();
    std::lock_guard g(p.mu);
    return p.bytes;
}

std::size_t OctetPool::arrays_in_use(std::size_t size) {
    Pool& p = pool();
    std::lock_guard g(p.mu);
    auto it = p.sizes.find(size);
    return it == p.sizes.end() ? 0 : it->second.in_use;
}

}  // namespace brindle
