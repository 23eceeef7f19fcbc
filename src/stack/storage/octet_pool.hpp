// OctetPool: recently released octet arrays kept for reuse, shared by every
// byte ring of the process.
//
// A connection's buffers are allocated when data first flows and released
// when they run empty, so an idle connection holds none. Busy connections
// empty and refill their rings all the time; taking an array from this pool
// instead of the allocator keeps that churn from mapping and faulting pages
// in again and again. The pool holds a bounded number of arrays per size and
// in total; beyond that a released array goes back to the allocator.
// Thread-safe: the stack's thread and the application's threads both release
// and take.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brindle {

class OctetPool {
public:
    // An array of `size` octets (contents indeterminate).
    static std::uint8_t* take(std::size_t size);
    // Gives back an array from `take` of the same size.
    static void give(std::uint8_t* array, std::size_t size) noexcept;
};

}  // namespace brindle
