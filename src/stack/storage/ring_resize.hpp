// A ring's contents moved into a ring of another capacity, in order, for
// buffers whose size follows what their connection may hold (see
// TcpSocket::set_send_capacity). Only whole contents move: a capacity below
// what the ring holds is refused.
#pragma once

#include <cstddef>
#include <optional>

#include "stack/storage/ring_buffer.hpp"

namespace brindle {

// The stored elements of `from`, oldest first, in a new ring of `capacity`
// (nothing when they do not fit). Positions start again at the beginning.
template <class T>
std::optional<RingBuffer<T>> with_capacity(const RingBuffer<T>& from, std::size_t capacity) {
    if (from.len() > capacity) return std::nullopt;
    RingBuffer<T> next(capacity);
    for (std::size_t done = 0; done < from.len();) {
        const auto part = from.get_allocated(done, from.len() - done);
        next.enqueue_slice(part);
        done += part.size();
    }
    return next;
}

}  // namespace brindle
