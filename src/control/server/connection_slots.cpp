#include "control/server/connection_slots.hpp"

#include <algorithm>

namespace corvanta::control {

ConnectionSlots::Ticket::~Ticket() {
    if (slots_) slots_->release(id_);
}

void ConnectionSlots::Ticket::answering() {
    if (slots_) slots_->mark_answering(id_);
}

std::optional<ConnectionSlots::Ticket> ConnectionSlots::admit(std::function<void()> close) {
    std::function<void()> evicted;
    std::uint64_t id = 0;
    {
        std::lock_guard g(mu_);
        if (entries_.size() >= capacity_) {
            auto oldest = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.answering; });
            if (oldest == entries_.end()) return std::nullopt;
            evicted = std::move(oldest->close);
            entries_.erase(oldest);
        }
        id = next_id_++;
        entries_.push_back(Entry{id, false, std::move(close)});
    }
    if (evicted) evicted();
    return Ticket(shared_from_this(), id);
}

std::size_t ConnectionSlots::size() const {
    std::lock_guard g(mu_);
    return entries_.size();
}

void ConnectionSlots::release(std::uint64_t id) {
    std::function<void()> close;  // destroyed outside the lock
    std::lock_guard g(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
    if (it == entries_.end()) return;  // its slot was given to another connection
    close = std::move(it->close);
    entries_.erase(it);
}

void ConnectionSlots::mark_answering(std::uint64_t id) {
    std::lock_guard g(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
    if (it != entries_.end()) it->answering = true;
}

}  // namespace corvanta::control
