/*
 * Keeps the total and the per-account counts in step under one mutex. Each successful take()
 * yields a Place whose destructor returns it once; a moved-from Place has no counter pointer and
 * returns nothing.
 */
#include "control/server/account_places.hpp"

namespace corvanta::control {

AccountPlaces::Place::~Place() {
    if (places_) places_->give_back(account_);
}

std::optional<AccountPlaces::Place> AccountPlaces::take(const std::string& account) {
    {
        std::lock_guard g(mu_);
        if (total_ >= capacity_) return std::nullopt;
        std::size_t& mine = held_[account];
        if (mine >= share_) return std::nullopt;
        ++mine;
        ++total_;
    }
    // The Place shares ownership of the counter, so it can still be given back after the creator's
    // pointer is gone.
    return Place(shared_from_this(), account);
}

std::size_t AccountPlaces::held_by(const std::string& account) const {
    std::lock_guard g(mu_);
    const auto it = held_.find(account);
    return it == held_.end() ? 0 : it->second;
}

void AccountPlaces::give_back(const std::string& account) {
    std::lock_guard g(mu_);
    const auto it = held_.find(account);
    if (it == held_.end()) return;
    --total_;
    if (--it->second == 0) held_.erase(it);
}

}  // namespace corvanta::control
