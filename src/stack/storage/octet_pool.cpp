#include "stack/storage/octet_pool.hpp"

#include <mutex>
#include <unordered_map>
#include <vector>

namespace brindle {
namespace {

// Enough for the rings of a handful of busy connections; an idle connection
// takes nothing from here.
constexpr std::size_t kArraysPerSize = 16;
constexpr std::size_t kPoolBytes = std::size_t(24) << 20;

struct Pool {
    std::mutex mu;
    std::unordered_map<std::size_t, std::vector<std::uint8_t*>> free;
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
        auto it = p.free.find(size);
        if (it != p.free.end() && !it->second.empty()) {
            std::uint8_t* a = it->second.back();
            it->second.pop_back();
            p.bytes -= size;
            return a;
        }
    }
    return new std::uint8_t[size];
}

void OctetPool::give(std::uint8_t* array, std::size_t size) noexcept {
    if (array == nullptr) return;
    Pool& p = pool();
    {
        std::lock_guard g(p.mu);
        auto& list = p.free[size];
        if (list.size() < kArraysPerSize && p.bytes + size <= kPoolBytes) {
            list.push_back(array);
            p.bytes += size;
            return;
        }
    }
    delete[] array;
}

}  // namespace brindle
