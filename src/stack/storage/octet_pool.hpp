// OctetPool: octet arrays released by byte rings, kept for reuse, shared by
// every byte ring of the process.
//
// A connection keeps its ring arrays while it carries data and gives them
// back only after an idle spell (see RingBuffer::release_storage and the
// stack adapter's idle sweep); connections that end give theirs back at
// once. Taking from this pool instead of the allocator keeps the arrays of
// ended connections from being unmapped and mapped and faulted in again for
// the next ones.
//
// Bounded by what is in use: per size, the pool keeps at most as many arrays
// as rings hold of that size at the moment (plus a few), so it grows with
// the number of busy flows and shrinks with them, and `trim` hands back to
// the allocator every array that nobody has taken for a while, so an idle
// process keeps none. Thread-safe: the stack's thread and the application's
// threads both release and take.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace brindle {

class OctetPool {
public:
    // An array of `size` octets (contents indeterminate).
    static std::uint8_t* take(std::size_t size);
    // Gives back an array from `take` of the same size.
    static void give(std::uint8_t* array, std::size_t size) noexcept;
    // Frees the kept arrays given back more than `idle` ago (all of them for
    // zero).
    static void trim(std::chrono::steady_clock::duration idle) noexcept;

    // Arrays of `size` kept for reuse, and the octets kept in all.
    static std::size_t kept_arrays(std::size_t size);
    static std::size_t kept_bytes();
    // Arrays of `size` taken and not given back.
    static std::size_t arrays_in_use(std::size_t size);
};

}  // namespace brindle
