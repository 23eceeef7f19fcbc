/*
 * Keeps a mutex-guarded list keyed by prefix text; callers get copies or moved-out routes, never
 * references into it.
 */
#include "engine/bypass_record.hpp"

#include <algorithm>
#include <utility>

namespace corvanta::engine {
namespace {

// Compares text, not networks, and keeps only a view, so the caller's string must outlive the
// predicate.
auto with_cidr(std::string_view cidr) {
    return [cidr](const BypassRoute& r) { return r.cidr == cidr; };
}

}  // namespace

void BypassRecord::add(BypassRoute route) {
    std::lock_guard g(mu_);
    // A duplicate prefix is dropped, and the first route's interface and gateway stay.
    if (std::none_of(routes_.begin(), routes_.end(), with_cidr(route.cidr))) routes_.push_back(std::move(route));
}

std::optional<BypassRoute> BypassRecord::remove(std::string_view cidr) {
    std::lock_guard g(mu_);
    const auto at = std::find_if(routes_.begin(), routes_.end(), with_cidr(cidr));
    if (at == routes_.end()) return std::nullopt;
    BypassRoute route = std::move(*at);
    routes_.erase(at);
    return route;
}

bool BypassRecord::contains(std::string_view cidr) const {
    std::lock_guard g(mu_);
    return std::any_of(routes_.begin(), routes_.end(), with_cidr(cidr));
}

std::vector<BypassRoute> BypassRecord::routes() const {
    std::lock_guard g(mu_);
    return routes_;
}

std::vector<BypassRoute> BypassRecord::take_all() {
    std::lock_guard g(mu_);
    // Emptied under the same lock, so two callers cannot both receive a route.
    return std::exchange(routes_, {});
}

}  // namespace corvanta::engine
