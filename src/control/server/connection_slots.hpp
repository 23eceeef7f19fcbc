// The connection slots of one control-API server, oldest connection first,
// counted per client account.
//
// Any local user can open connections to the API. Without a policy a crowd
// of them (slow requests, or requests stuck behind slow work) holds every
// slot and the owner's dashboard gets no answer. So:
//   - a part of the slots (`owner_reserve`) is only ever given to owners:
//     the service's own account and the configuration file's owner;
//   - no other account holds more than `account_share` slots; a connection
//     whose owner cannot be found counts as the one account "unknown";
//   - when a connection finds no free slot it may take, the slot given up
//     is that of the oldest connection still reading its request, of the
//     account holding the most (its own account's when it is at its share;
//     an owner's never for anyone else); it is refused only when no such
//     connection is left.
// A connection whose slot was given up, or that was refused one, is not
// served: it is answered 503 and closed (see connection.hpp), and nothing of
// its request is done. Connections being answered keep their slots: their
// handler has a deadline and their reply a write limit, so they end on
// their own. (Work let go at its deadline keeps its slot until it has ended:
// see dispatch_route.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "control/server/connection_limits.hpp"

namespace corvanta::control {

class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
public:
    // Who holds a connection, as far as the slots care.
    struct Client {
        std::string account;  // the account's id, or "unknown"
        bool owner = false;
    };

    // Holds a slot until destroyed.
    class Ticket {
    public:
        Ticket(std::shared_ptr<ConnectionSlots> slots, std::uint64_t id) : slots_(std::move(slots)), id_(id) {}
        Ticket(Ticket&& other) noexcept : slots_(std::move(other.slots_)), id_(other.id_) {}
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket();
        // The request is in and is about to be served: from now on this
        // connection keeps its slot. False when the slot was given to
        // another connection already: then the request must not be served.
        bool answering();

    private:
        std::shared_ptr<ConnectionSlots> slots_;
        std::uint64_t id_;
    };

    // Shared out by the limits' `max_connections`, `owner_reserve` and
    // `account_share`.
    static std::shared_ptr<ConnectionSlots> create(const ConnectionLimits& limits) {
        return std::shared_ptr<ConnectionSlots>(new ConnectionSlots(limits));
    }

    // A slot for a new connection of `client`, or nothing when the policy
    // finds none (see above). When a connection still reading its request
    // gives up its slot, its `recall` runs (outside the lock, on this
    // thread), its ticket no longer counts and its answering() is false.
    // `recall` must be safe to call from any thread.
    std::optional<Ticket> admit(const Client& client, std::function<void()> recall);

    std::size_t size() const;

private:
    explicit ConnectionSlots(const ConnectionLimits& limits) : limits_(limits) {}
    void release(std::uint64_t id);
    bool mark_answering(std::uint64_t id);

    struct Entry {
        std::uint64_t id;
        std::string account;
        bool owner;
        bool answering;
        std::function<void()> recall;
    };
    using Entries = std::list<Entry>;

    // The connection whose slot a newcomer takes (one of its own account's
    // when that is `at_share`), or end() when none may go.
    Entries::iterator victim_for(const Client& client, bool at_share);
    Entries::iterator oldest_reading_of(const std::string& account);

    const ConnectionLimits limits_;
    mutable std::mutex mu_;
    Entries entries_;  // oldest first
    std::uint64_t next_id_ = 1;
};

}  // namespace corvanta::control
