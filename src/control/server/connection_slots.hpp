// The connection slots of one control-API server, oldest connection first.
//
// A client that sends its request a byte at a time can hold a slot for the
// whole request time; enough of them would lock the dashboard out. So when
// every slot is taken, a new connection takes the slot of the oldest one
// that is still reading its request (closing it), and is refused only when
// every held connection is already being answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace corvanta::control {

class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
public:
    // Holds a slot until destroyed.
    class Ticket {
    public:
        Ticket(std::shared_ptr<ConnectionSlots> slots, std::uint64_t id) : slots_(std::move(slots)), id_(id) {}
        Ticket(Ticket&& other) noexcept : slots_(std::move(other.slots_)), id_(other.id_) {}
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket();
        // The request is in: from now on this connection is not closed to
        // make room for another.
        void answering();

    private:
        std::shared_ptr<ConnectionSlots> slots_;
        std::uint64_t id_;
    };

    static std::shared_ptr<ConnectionSlots> create(std::size_t capacity) {
        return std::shared_ptr<ConnectionSlots>(new ConnectionSlots(capacity));
    }

    // A slot for a new connection, or nothing when all are taken by
    // connections being answered. When the oldest connection still reading
    // its request gives up its slot, its `close` runs (outside the lock, on
    // this thread) and its ticket no longer counts. `close` must be safe to
    // call from any thread.
    std::optional<Ticket> admit(std::function<void()> close);

    std::size_t size() const;

private:
    explicit ConnectionSlots(std::size_t capacity) : capacity_(capacity) {}
    void release(std::uint64_t id);
    void mark_answering(std::uint64_t id);

    struct Entry {
        std::uint64_t id;
        bool answering;
        std::function<void()> close;
    };
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::list<Entry> entries_;  // oldest first
    std::uint64_t next_id_ = 1;
};

}  // namespace corvanta::control
