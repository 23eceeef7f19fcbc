#include "base/descriptor_budget.hpp"

#include <algorithm>
#include <limits>

namespace corvanta::base {

std::size_t DescriptorBudget::reserve_for(std::size_t limit) {
    return std::min(std::max(kMinimumReserve, limit / 8), limit / 2);
}

std::size_t DescriptorBudget::capacity_for(std::optional<std::size_t> limit) {
    if (!limit) return std::numeric_limits<std::size_t>::max();
    return *limit - reserve_for(*limit);
}

std::shared_ptr<DescriptorBudget> DescriptorBudget::create(std::size_t capacity) {
    return std::shared_ptr<DescriptorBudget>(new DescriptorBudget(capacity));
}

DescriptorBudget::Share::~Share() {
    if (budget_) budget_->give_back(count_);
}

DescriptorBudget::Grant DescriptorBudget::take(std::size_t count) {
    std::size_t used = used_.load();
    do {
        if (count > capacity_ || used > capacity_ - count) {
            Grant refused;
            refused.shortage_began = !short_.exchange(true);
            return refused;
        }
    } while (!used_.compare_exchange_weak(used, used + count));
    Grant granted;
    granted.share.emplace(Share(shared_from_this(), count));
    // Not at the first grant below the cap: connections that come and go
    // right at it would otherwise begin and end a spell each time.
    if (short_.load() && used + count <= capacity_ - capacity_ / 4) granted.shortage_ended = short_.exchange(false);
    return granted;
}

}  // namespace corvanta::base
