/*
 * Hands out shares of a fixed number of descriptors and, when room runs short, takes shares back
 * from current holders before it refuses. A share is first taken without an owner, then charged to
 * one by a claim judged against that owner's fair share; it may also be listed as reclaimable or
 * stand in a line from which its owner replaces its own oldest. One mutex guards the counters, the
 * lists and the per-owner state, while the close callbacks of shares taken back are collected
 * under it and run after its release. Such a share returns its count at that moment, so its later
 * destruction returns nothing.
 */
#include "base/descriptor_budget.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace corvanta::base {

// A reclaimable share as the budget's lists know it. It carries what taking
// it back changes, so the share it belongs to may move meanwhile.
struct DescriptorBudget::Share::HalfClosed {
    // Moved out when the share is taken back, so the callback can still run if the share is
    // destroyed in the meantime.
    std::function<void()> close;
    std::size_t count = 0;
    // Empty until the share is claimed; an unclaimed share can be listed, but only in the list of
    // all.
    std::optional<Owner> owner;
    bool listed = false;     // in the lists: reclaimable now
    bool reclaimed = false;  // taken back: its count went back already
    std::list<HalfClosed*>::iterator in_all;
    // Set only while the node is in its owner's list, which tells unlink whether there is a second
    // list to leave.
    std::optional<std::list<HalfClosed*>::iterator> in_owner;
    InLine* line = nullptr;  // the same share's place in its owner's line
};

// A share charged to an owner that gives way to itself, in that owner's
// line. Taking back either node of a share takes back both.
struct DescriptorBudget::Share::InLine {
    std::function<void()> close;
    std::size_t count = 0;
    Owner owner = 0;
    bool taken = false;  // taken back: its count went back already
    // Valid only while `taken` is false; after that the entry is gone from the line and must not
    // be erased again.
    std::list<InLine*>::iterator at;
    HalfClosed* half_closed = nullptr;
};

// The cap of half the limit wins over the minimum, so small limits keep some capacity: a limit of
// 10 reserves at most 5. It also means the subtraction in capacity_for cannot wrap.
std::size_t DescriptorBudget::reserve_for(std::size_t limit) {
    return std::min(std::max(kMinimumReserve, limit / 8), limit / 2);
}

std::size_t DescriptorBudget::capacity_for(std::optional<std::size_t> limit) {
    if (!limit) return std::numeric_limits<std::size_t>::max();
    return *limit - reserve_for(*limit);
}

// At least 1, so that even a tiny capacity lets an owner hold something.
std::size_t DescriptorBudget::floor_share(std::size_t capacity) {
    return std::max<std::size_t>(1, headroom(capacity) / 4);
}

// Divides what lies outside the headroom among the owners, counting zero owners as one. With many
// owners the quotient sinks, and the floor share takes over.
std::size_t DescriptorBudget::fair_share(std::size_t capacity, std::size_t owners) {
    return std::max((capacity - headroom(capacity)) / std::max<std::size_t>(owners, 1), floor_share(capacity));
}

// The limits tighten as use grows: up to half the capacity only the total counts, above that the
// fair share, and inside the headroom the floor share. Were the headroom 20 of a capacity of 100,
// four owners would have a fair share of 20 and a floor of 5. A claim of 2 at 60 used is then
// over_share for an owner holding 19 (21 > 20), and at 79 used it is short_of_room for one holding
// 4 (81 > 80, 6 > 5).
DescriptorBudget::Verdict DescriptorBudget::judge(const Load& l) {
    // Testing the count first keeps `capacity - count` from wrapping below zero.
    if (l.count > l.capacity || l.used > l.capacity - l.count) return Verdict::short_of_room;
    const std::size_t after = l.used + l.count;
    if (after > l.capacity / 2 && l.held + l.count > fair_share(l.capacity, l.owners)) return Verdict::over_share;
    if (after > l.capacity - headroom(l.capacity) && l.held + l.count > floor_share(l.capacity))
        return Verdict::short_of_room;
    return Verdict::granted;
}

// The object must be owned by a shared_ptr from the start, because take calls shared_from_this to
// give each share a hold on its budget.
std::shared_ptr<DescriptorBudget> DescriptorBudget::create(std::size_t capacity) {
    return std::shared_ptr<DescriptorBudget>(new DescriptorBudget(capacity));
}

DescriptorBudget::Share::Share(std::shared_ptr<DescriptorBudget> budget, std::size_t count)
    : budget_(std::move(budget)), count_(count) {}

// The nodes live on the heap and change hands as pointers, so the list entries that point at them
// stay valid. The source is left without a budget, which makes its destructor and its other calls
// do nothing.
DescriptorBudget::Share::Share(Share&& other) noexcept
    : budget_(std::move(other.budget_)),
      count_(other.count_),
      owner_(other.owner_),
      half_closed_(std::move(other.half_closed_)),
      in_line_(std::move(other.in_line_)) {}

DescriptorBudget::Share::~Share() {
    if (budget_) budget_->give_back(*this);
}

DescriptorBudget::Claim DescriptorBudget::Share::claim(Owner owner) {
    if (!budget_) return Claim{};
    return budget_->charge(*this, owner, nullptr);
}

// Passing a callback is what puts the share in its owner's line: the owner then gives way to
// itself, its oldest share being closed to admit a new one.
DescriptorBudget::Claim DescriptorBudget::Share::claim(Owner owner, std::function<void()> close) {
    if (!budget_) return Claim{};
    return budget_->charge(*this, owner, &close);
}

void DescriptorBudget::Share::reclaimable(std::function<void()> close) {
    if (budget_) budget_->mark_reclaimable(*this, std::move(close));
}

void DescriptorBudget::Share::not_reclaimable() {
    if (budget_) budget_->mark_busy(*this);
}

std::size_t DescriptorBudget::in_use() const {
    std::lock_guard g(mu_);
    return used_;
}

std::size_t DescriptorBudget::held_by(Owner owner) const {
    std::lock_guard g(mu_);
    const auto it = owners_.find(owner);
    return it == owners_.end() ? 0 : it->second.held;
}

DescriptorBudget::Grant DescriptorBudget::take(std::size_t count) {
    Grant grant;
    Closers closers;
    {
        std::lock_guard g(mu_);
        // Tells whether `count` would fit once `freed` more were given back. The first comparison
        // guards the subtraction on the right, and the min keeps an estimate larger than the use
        // from wrapping.
        const auto fits = [&](std::size_t freed) {
            return count <= capacity_ && used_ - std::min(used_, freed) <= capacity_ - count;
        };
        // Judged by a newcomer's fair share: the owner is not known yet.
        const auto owners = [&] { return owners_.size() + 1; };
        // Nothing is ended for a connection that would be refused anyway
        // (and, taken on every new connection, the walk over the owners is
        // made only when room is short).
        if (!fits(0) && fits(reclaimable_ + replaceable(std::nullopt, owners()))) {
            // Each round takes back one share, and the number of owners is read anew because
            // losing its last share removes an owner. The estimate above is no promise, so the
            // loop also ends when nothing is left to take.
            while (!fits(0)) {
                const Taken taken = take_back_for(std::nullopt, owners(), closers);
                if (taken == Taken::nothing) break;
                ++(taken == Taken::reclaimed ? grant.reclaimed : grant.replaced);
            }
        }
        if (!fits(0)) {
            // Only the first refusal of a spell reports its beginning; later ones find the flag
            // already set.
            grant.shortage_began = !std::exchange(short_, true);
        } else {
            used_ += count;
            grant.share.emplace(Share(shared_from_this(), count));
            // Not at the first grant below the cap: connections that come
            // and go right at it would otherwise begin and end a spell each
            // time.
            if (short_ && used_ <= capacity_ - capacity_ / 4) {
                short_ = false;
                grant.shortage_ended = true;
            }
        }
    }
    // Run without the lock, since a callback that drops its share or calls the budget in another
    // way would lock the same mutex again and deadlock.
    for (auto& close : closers) close();
    return grant;
}

DescriptorBudget::Claim DescriptorBudget::charge(Share& share, Owner owner, std::function<void()>* close) {
    Claim claim;
    claim.capacity = capacity_;
    Closers closers;
    {
        std::lock_guard g(mu_);
        Share::HalfClosed* node = share.half_closed_.get();
        // Charged already, or taken back and holding nothing.
        if (share.owner_ || (node && node->reclaimed)) return claim;
        // Judges, takes back one share and judges again until the claim is granted or nothing
        // helps. The owner is looked up afresh each round, because taking back its last share
        // erases its entry and leaves `it` and `state` dangling.
        for (;;) {
            const auto it = owners_.find(owner);
            Load load;
            load.capacity = capacity_;
            // The share has been part of the use since take, and judge adds its count again, so it
            // is left out here.
            load.used = used_ - share.count_;
            load.held = it == owners_.end() ? 0 : it->second.held;
            load.owners = owners_.size() + (it == owners_.end() ? 1 : 0);
            load.count = share.count_;
            claim.held = load.held;
            claim.share = fair_share(capacity_, load.owners);
            claim.verdict = judge(load);
            if (claim.verdict == Verdict::granted) break;
            const bool over = claim.verdict == Verdict::over_share;
            OwnerState* state = it == owners_.end() ? nullptr : &it->second;
            const bool replaces = close && state && !state->line.empty();
            // Nothing is ended for a connection that would be refused
            // anyway: not even with all it may take back.
            if (claim.reclaimed == 0 && claim.replaced == 0 && !(over && replaces)) {
                const std::size_t idle = state ? state->reclaimable : 0;
                // Its own: its reclaimable ones, and its whole line when it
                // gives way to itself.
                const std::size_t own = close && state ? std::min(state->held, idle + state->lined) : idle;
                // The share being claimed may itself be listed, but must not be closed to make
                // room for itself, so its count is left out.
                const std::size_t others = reclaimable_ - idle - (node && node->listed ? node->count : 0) +
                                           replaceable(owner, load.owners);
                Load best = load;
                best.held -= own;
                // An owner over its share is credited only with what it can free itself, matching
                // the loop below, which takes nothing from others in that case.
                best.used -= std::min(best.used, over ? own : own + others);
                if (judge(best) != Verdict::granted) break;
            }
            // One that gives way to itself replaces its oldest: it holds no
            // more than before, and room for this one is made.
            if (replaces && replace_oldest(owner, closers)) {
                ++claim.replaced;
                if (over) {
                    claim.verdict = Verdict::granted;
                    break;
                }
                continue;
            }
            // An owner over its share makes room from its own reclaimable
            // ones only; for want of room, in the order above.
            if (over) {
                if (!reclaim_oldest(owner_list(owner), closers, node)) break;
                ++claim.reclaimed;
                continue;
            }
            const Taken taken = take_back_for(owner, load.owners, closers, node);
            if (taken == Taken::nothing) break;
            ++(taken == Taken::reclaimed ? claim.reclaimed : claim.replaced);
        }
        if (claim.verdict == Verdict::granted) {
            // Creates the entry for a new owner, and also for one whose entry was erased when its
            // last share was taken back above.
            OwnerState& state = owners_[owner];
            state.held += share.count_;
            share.owner_ = owner;
            if (node) {
                // The share was marked reclaimable before it had an owner, so it joins the owner's
                // list only now.
                node->owner = owner;
                if (node->listed) {
                    node->in_owner = state.half_closed.insert(state.half_closed.end(), node);
                    state.reclaimable += node->count;
                }
            }
            if (close) {
                auto line = std::make_unique<Share::InLine>();
                line->close = std::move(*close);
                line->count = share.count_;
                line->owner = owner;
                line->at = state.line.insert(state.line.end(), line.get());
                state.lined += line->count;
                // Links the two nodes both ways, so that taking back either one also retires the
                // other and the count is returned once.
                line->half_closed = node;
                if (node) node->line = line.get();
                share.in_line_ = std::move(line);
            }
        } else if (claim.verdict == Verdict::short_of_room) {
            claim.shortage_began = !std::exchange(short_, true);
        }
    }
    for (auto& close : closers) close();
    return claim;
}

// Has no effect on a share already listed, which keeps its first callback and its place. One that
// was busy in between goes to the end with the new callback, so its age counts from the latest
// call.
void DescriptorBudget::mark_reclaimable(Share& share, std::function<void()> close) {
    std::lock_guard g(mu_);
    // (One replaced already holds nothing to take back.)
    if (share.in_line_ && share.in_line_->taken) return;
    if (!share.half_closed_) {
        share.half_closed_ = std::make_unique<Share::HalfClosed>();
        share.half_closed_->count = share.count_;
    }
    Share::HalfClosed& node = *share.half_closed_;
    if (node.listed || node.reclaimed) return;
    node.close = std::move(close);
    node.owner = share.owner_;
    node.listed = true;
    // At the end: the lists run from the longest reclaimable to the latest.
    node.in_all = half_closed_.insert(half_closed_.end(), &node);
    reclaimable_ += node.count;
    if (share.owner_) {
        OwnerState& state = owners_[*share.owner_];
        node.in_owner = state.half_closed.insert(state.half_closed.end(), &node);
        state.reclaimable += node.count;
    }
    if (share.in_line_) {
        node.line = share.in_line_.get();
        share.in_line_->half_closed = &node;
    }
}

void DescriptorBudget::mark_busy(Share& share) {
    std::lock_guard g(mu_);
    Share::HalfClosed* node = share.half_closed_.get();
    if (node && node->listed) unlink(*node);
}

// A share taken back has already returned its count, and returning it twice would let the budget
// grant more than its capacity. Both nodes are checked because a replaced share may never have had
// a reclaimable one.
void DescriptorBudget::give_back(Share& share) {
    std::lock_guard g(mu_);
    if (Share::HalfClosed* node = share.half_closed_.get()) {
        if (node->reclaimed) return;
        if (node->listed) unlink(*node);
    }
    if (Share::InLine* line = share.in_line_.get()) {
        if (line->taken) return;
        leave_line(*line);
    }
    used_ -= share.count_;
    if (!share.owner_) return;
    const auto it = owners_.find(*share.owner_);
    if (it == owners_.end()) return;
    it->second.held -= std::min(it->second.held, share.count_);
    // Owners holding nothing are removed, as the size of this map is the number of owners the fair
    // share is divided by.
    if (it->second.held == 0) owners_.erase(it);
}

// Leaves the lists and lowers the reclaimable totals, but not the use or what the owner holds: a
// share that turns busy still holds its descriptors.
void DescriptorBudget::unlink(Share::HalfClosed& node) {
    half_closed_.erase(node.in_all);
    reclaimable_ -= node.count;
    if (node.in_owner) {
        if (const auto it = owners_.find(*node.owner); it != owners_.end()) {
            it->second.half_closed.erase(*node.in_owner);
            it->second.reclaimable -= node.count;
        }
        node.in_owner.reset();
    }
    node.listed = false;
}

std::list<DescriptorBudget::Share::HalfClosed*>* DescriptorBudget::owner_list(Owner owner) {
    const auto it = owners_.find(owner);
    return it == owners_.end() ? nullptr : &it->second.half_closed;
}

// Takes back one share, in this order: the asking owner's oldest reclaimable, that of the owner
// furthest over its fair share, the oldest in the line of another owner over its share, and last
// the oldest reclaimable of all.
DescriptorBudget::Taken DescriptorBudget::take_back_for(std::optional<Owner> asking, std::size_t owners,
                                                        Closers& closers, const Share::HalfClosed* spared) {
    if (!half_closed_.empty()) {
        if (asking && reclaim_oldest(owner_list(*asking), closers, spared)) return Taken::reclaimed;
        // The owner furthest over its fair share that has any to give.
        const std::size_t fair = fair_share(capacity_, owners_.size());
        std::list<Share::HalfClosed*>* hog = nullptr;
        // Starting from the fair share means that only owners above it can be picked, and each
        // match raises the bar for the next.
        std::size_t most = fair;
        for (auto& [owner, state] : owners_) {
            if (state.held > most && !state.half_closed.empty()) {
                most = state.held;
                hog = &state.half_closed;
            }
        }
        if (reclaim_oldest(hog, closers, spared)) return Taken::reclaimed;
    }
    if (replace_over_share(asking, owners, closers)) return Taken::replaced;
    return reclaim_oldest(&half_closed_, closers, spared) ? Taken::reclaimed : Taken::nothing;
}

bool DescriptorBudget::reclaim_oldest(std::list<Share::HalfClosed*>* list, Closers& closers,
                                      const Share::HalfClosed* spared) {
    if (!list) return false;
    // `spared` is the share being claimed. It has no owner yet, so it can turn up only in the list
    // of all.
    const auto found = std::find_if(list->begin(), list->end(), [spared](auto* n) { return n != spared; });
    if (found == list->end()) return false;
    Share::HalfClosed& node = **found;
    // Both lists must be left before the owner's entry is erased below, since that entry contains
    // them. `list` may be one of them and is not used after that.
    unlink(node);
    node.reclaimed = true;
    if (node.line) {
        leave_line(*node.line);
        node.line->taken = true;
    }
    used_ -= node.count;
    if (node.owner) {
        const auto it = owners_.find(*node.owner);
        if (it != owners_.end()) {
            it->second.held -= std::min(it->second.held, node.count);
            if (it->second.held == 0) owners_.erase(it);
        }
    }
    closers.push_back(std::move(node.close));
    return true;
}

bool DescriptorBudget::replace_over_share(std::optional<Owner> asking, std::size_t owners, Closers& closers) {
    const std::size_t fair = fair_share(capacity_, owners);
    for (const auto& [owner, state] : owners_) {
        // Returns right after the first match, because the replacement may erase the very entry
        // the loop stands on. Without an asking owner the comparison holds for all owners.
        if (owner != asking && !state.line.empty() && state.held > fair) return replace_oldest(owner, closers);
    }
    return false;
}

// Estimates what replace_over_share could free in repeated calls, without changing anything.
std::size_t DescriptorBudget::replaceable(std::optional<Owner> asking, std::size_t owners) const {
    const std::size_t fair = fair_share(capacity_, owners);
    std::size_t total = 0;
    for (const auto& [owner, state] : owners_) {
        if (owner == asking || state.line.empty() || state.held <= fair) continue;
        // Whole shares go until it holds no more than its fair share.
        const std::size_t each = std::max<std::size_t>(state.line.front()->count, 1);
        // Rounds the excess up to whole shares, sized by the oldest in line: holding 10 with a
        // fair share of 7 and shares of 2 gives (10 - 7 + 1) / 2 * 2 = 4, which leaves 6. What
        // stands in the line is the limit.
        total += std::min(state.lined, (state.held - fair + each - 1) / each * each);
    }
    return total;
}

// Does not mark the node as taken or return its count; that is left to the caller.
void DescriptorBudget::leave_line(Share::InLine& node) {
    if (const auto it = owners_.find(node.owner); it != owners_.end()) {
        it->second.line.erase(node.at);
        it->second.lined -= node.count;
    }
}

bool DescriptorBudget::replace_oldest(Owner owner, Closers& closers) {
    const auto it = owners_.find(owner);
    if (it == owners_.end() || it->second.line.empty()) return false;
    Share::InLine& node = *it->second.line.front();
    it->second.line.pop_front();
    it->second.lined -= node.count;
    node.taken = true;
    if (node.half_closed) {
        // Done while the owner's entry still exists, as unlink needs it to leave the owner's list.
        if (node.half_closed->listed) unlink(*node.half_closed);
        node.half_closed->reclaimed = true;
    }
    used_ -= node.count;
    it->second.held -= std::min(it->second.held, node.count);
    if (it->second.held == 0) owners_.erase(it);
    // Only the line's callback is run; the one kept for reclaiming is left unused, so the share is
    // closed once.
    closers.push_back(std::move(node.close));
    return true;
}

}  // namespace corvanta::base
