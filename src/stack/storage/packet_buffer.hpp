// PacketBuffer<H>: a queue of datagrams, each with a header value H (the UDP
// socket's UdpMetadata, the ICMP socket's IpAddress), used for the UDP and
// ICMP sockets' send and receive queues.
//
// Two rings of fixed capacity: one of PacketMetadata (how many datagrams) and
// one of octets (how many payload octets). Every datagram's octets are
// contiguous in the payload ring, so a datagram that would wrap is placed at
// the beginning of the storage instead, and the unused octets at the end are
// recorded as a padding entry (metadata without header). Padding is dropped
// when it becomes the oldest entry.
//
// Both rings allocate their storage on first use (see RingBuffer); after that
// nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "stack/storage/ring_buffer.hpp"

namespace brindle {

// One entry of a PacketBuffer's metadata ring: `size` octets of the payload
// ring, a datagram when `header` is present, padding otherwise.
template <class H>
struct PacketMetadata {
    std::size_t size = 0;
    std::optional<H> header;

    bool is_padding() const { return !header.has_value(); }
};

// What `dequeue_with` did.
enum class DequeueOutcome {
    Empty,     // no datagram queued; the consumer was not called
    Consumed,  // the consumer took the datagram; it has left the queue
    Kept,      // the consumer declined; the same datagram is offered next time
};

template <class H>
class PacketBuffer {
public:
    // A view of a queued datagram; the payload stays valid until the next
    // change to the queue.
    struct Packet {
        H& header;
        std::span<std::uint8_t> payload;
    };

    // Room for `packet_capacity` datagrams (padding entries included) and
    // `payload_capacity` octets in total.
    PacketBuffer(std::size_t packet_capacity, std::size_t payload_capacity)
        : metadata_(packet_capacity), payload_(payload_capacity) {}

    PacketBuffer(PacketBuffer&&) noexcept = default;
    PacketBuffer& operator=(PacketBuffer&&) noexcept = default;

    // Reserves room for one datagram of `size` octets with `header` and
    // returns exactly `size` writable octets for it, or nullopt when the queue
    // is full (too many datagrams, or no contiguous room for `size` octets).
    // When the datagram must move to the beginning of the storage, a padding
    // entry takes the octets at the end; that padding stays queued even if the
    // datagram is then refused because the padding took the last metadata
    // slot.
    std::optional<std::span<std::uint8_t>> enqueue(std::size_t size, H header) {
        if (payload_.capacity() < size || metadata_.is_full()) return std::nullopt;
        if (payload_.is_empty()) payload_.clear();
        if (payload_.window() < size) return std::nullopt;

        const std::size_t contiguous = payload_.contiguous_window();
        if (contiguous < size) {
            if (payload_.window() - contiguous < size) return std::nullopt;
            push_metadata(PacketMetadata<H>{contiguous, std::nullopt});
            payload_.enqueue_many(contiguous);
        }
        if (metadata_.is_full()) return std::nullopt;
        push_metadata(PacketMetadata<H>{size, std::move(header)});
        return payload_.enqueue_many(size);
    }

    // Removes a padding entry at the front of the queue together with its
    // octets (at most the contiguous stored octets). The interface does this
    // before it looks at a send queue; the dequeue operations do it
    // themselves.
    void drop_leading_padding() {
        const std::span<const PacketMetadata<H>> front = metadata_.get_allocated(0, 1);
        if (front.empty() || !front[0].is_padding()) return;
        const std::size_t size = front[0].size;
        metadata_.dequeue_allocated(1);
        payload_.dequeue_many(size);
    }

    // The oldest datagram without removing it, or nullopt when none is queued.
    std::optional<Packet> peek() {
        drop_leading_padding();
        const std::span<PacketMetadata<H>> front = metadata_.get_allocated(0, 1);
        if (front.empty()) return std::nullopt;
        return Packet{*front[0].header, payload_.get_allocated(0, front[0].size)};
    }

    // Offers the oldest datagram to `consumer(H& header, std::span<uint8_t>
    // payload) -> bool`; when it returns true the datagram leaves the queue,
    // when false it stays (and is offered again next time).
    template <class Consumer>
    DequeueOutcome dequeue_with(Consumer&& consumer) {
        std::optional<Packet> packet = peek();
        if (!packet) return DequeueOutcome::Empty;
        if (!consumer(packet->header, packet->payload)) return DequeueOutcome::Kept;
        pop_front();
        return DequeueOutcome::Consumed;
    }

    // Removes the oldest datagram and returns its header and octets (valid
    // until the next enqueue), or nullopt when none is queued.
    std::optional<std::pair<H, std::span<const std::uint8_t>>> dequeue() {
        std::optional<Packet> packet = peek();
        if (!packet) return std::nullopt;
        std::pair<H, std::span<const std::uint8_t>> out{std::move(packet->header), packet->payload};
        pop_front();
        return out;
    }

    // Forgets every queued datagram.
    void reset() {
        metadata_.clear();
        payload_.clear();
    }

    // No entry queued (padding counts as an entry until it is dropped).
    bool is_empty() const { return metadata_.is_empty(); }
    // No metadata slot free.
    bool is_full() const { return metadata_.is_full(); }
    std::size_t packet_capacity() const { return metadata_.capacity(); }
    std::size_t payload_capacity() const { return payload_.capacity(); }
    // Octets in use, padding included.
    std::size_t payload_bytes_count() const { return payload_.len(); }

private:
    void push_metadata(PacketMetadata<H> entry) { metadata_.enqueue_many(1)[0] = std::move(entry); }

    // Removes the front entry (a datagram, after `peek`) and its octets.
    void pop_front() {
        const std::size_t size = metadata_.get_allocated(0, 1)[0].size;
        metadata_.dequeue_allocated(1);
        payload_.dequeue_allocated(size);
    }

    RingBuffer<PacketMetadata<H>> metadata_;
    RingBuffer<std::uint8_t> payload_;
};

}  // namespace brindle
