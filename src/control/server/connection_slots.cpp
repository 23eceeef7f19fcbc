/*
 * Keeps every held slot in one list under one mutex and settles who gets, keeps or loses one.
 * Admission counts the list, evicts if it must, and appends, so list order is age order and ids
 * rise with it. An evicted ticket is not changed: its id is just no longer found, which makes its
 * answering() false and its release do nothing.
 */
#include "control/server/connection_slots.hpp"

#include <algorithm>
#include <map>

namespace corvanta::control {

// A moved-from ticket holds a null pointer and releases nothing, so a slot is given back once.
ConnectionSlots::Ticket::~Ticket() {
    if (slots_) slots_->release(id_);
}

bool ConnectionSlots::Ticket::answering() { return slots_ && slots_->mark_answering(id_); }

ConnectionSlots::Entries::iterator ConnectionSlots::oldest_reading_of(const std::string& account) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const Entry& e) { return !e.answering && e.account == account; });
}

// Call with mu_ held; the iterator returned is good only until the lock is let go.
ConnectionSlots::Entries::iterator ConnectionSlots::victim_for(const Client& client, bool at_share) {
    if (at_share) return oldest_reading_of(client.account);

    // The account holding the most that still has a connection reading its
    // request; of two holding as many, the one whose reader is older. Only
    // an owner's newcomer may take an owner's slot.
    struct Holder {
        // Counts answering connections too, though only a reading one can be evicted.
        std::size_t held = 0;
        Entries::iterator oldest_reading;
        bool reading = false;
    };
    std::map<std::string, Holder> holders;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->owner && !client.owner) continue;
        Holder& h = holders[it->account];
        ++h.held;
        if (!it->answering && !h.reading) {
            h.oldest_reading = it;
            h.reading = true;
        }
    }
    const Holder* busiest = nullptr;
    for (const auto& [account, h] : holders) {
        if (!h.reading) continue;
        // If two accounts hold 5 each and their oldest readers have ids 9 and 7, the one with id 7
        // goes.
        if (busiest == nullptr || h.held > busiest->held ||
            (h.held == busiest->held && h.oldest_reading->id < busiest->oldest_reading->id))
            busiest = &h;
    }
    return busiest ? busiest->oldest_reading : entries_.end();
}

std::optional<ConnectionSlots::Ticket> ConnectionSlots::admit(const Client& client, std::function<void()> recall) {
    std::function<void()> evicted;
    std::uint64_t id = 0;
    {
        std::lock_guard g(mu_);
        const auto of_others = [](const Entry& e) { return !e.owner; };
        const auto of_client = [&client](const Entry& e) { return e.account == client.account; };
        const std::size_t others = std::count_if(entries_.begin(), entries_.end(), of_others);
        const std::size_t mine = std::count_if(entries_.begin(), entries_.end(), of_client);
        const bool at_share = !client.owner && mine >= limits_.account_share;
        // With the defaults, 224 non-owner connections close the door to further non-owners (224 +
        // 32 >= 256), even when no owner is connected.
        const bool full = entries_.size() >= limits_.max_connections ||
                          (!client.owner && others + limits_.owner_reserve >= limits_.max_connections);
        if (at_share || full) {
            auto victim = victim_for(client, at_share);
            if (victim == entries_.end()) return std::nullopt;
            // Taken out before the erase destroys it, and run only after the unlock, since a
            // callback that came back into this class would deadlock on mu_.
            evicted = std::move(victim->recall);
            entries_.erase(victim);
        }
        id = next_id_++;
        entries_.push_back(Entry{id, client.account, client.owner, false, std::move(recall)});
    }
    if (evicted) evicted();
    return Ticket(shared_from_this(), id);
}

std::size_t ConnectionSlots::size() const {
    std::lock_guard g(mu_);
    return entries_.size();
}

void ConnectionSlots::release(std::uint64_t id) {
    std::function<void()> recall;  // destroyed outside the lock
    std::lock_guard g(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
    if (it == entries_.end()) return;  // its slot was given to another connection
    recall = std::move(it->recall);
    entries_.erase(it);
}

// Eviction takes the same lock, so one side wins: either the entry is marked and victim_for passes
// over it, or it is gone and this returns false.
bool ConnectionSlots::mark_answering(std::uint64_t id) {
    std::lock_guard g(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
    if (it == entries_.end()) return false;  // its slot was given to another connection
    it->answering = true;
    return true;
}

}  // namespace corvanta::control
