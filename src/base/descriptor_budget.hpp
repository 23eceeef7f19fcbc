// The descriptors that connections from outside may hold, the reserve that
// keeps the process's own work going when they are many, and how they are
// shared between the owners of those connections.
//
// A captured flow holds a socket of ours toward its destination (an agent
// client two: its own and the upstream one); how many such connections
// there are is decided by whoever opens them, any local user included.
// Everything else the process holds is few and of its own making: the
// adapter, the log, the listeners, the control API's connections (at most
// a few hundred, the oldest evicted first), the pipes of a route tool while
// it runs, a DNS query's socket. Capping the connections at the limit minus
// a reserve leaves the reserve to those: the control API can still accept,
// the route check can still start `ip`, and the stop can still remove its
// routes. A connection past the cap is refused at once, before it opens
// anything.
//
// Within the cap, one owner (a local account) must not take the room of
// the others: a program of one user that holds connections open without
// end would otherwise refuse every other user's, the service's own
// included. A connection is taken first without its owner (at once, as it
// arrives) and charged to its owner once that is known (`Claim`); the
// owner is then judged:
//   - Up to half the capacity nobody is refused: room that nobody else
//     wants may be used by one.
//   - Past half, an owner holding more than its fair share is refused: the
//     capacity less the headroom, split evenly between the owners holding
//     connections and the one asking, never less than the floor. Whoever
//     holds little is thus never starved, and a hog stops growing as soon
//     as another owner holds any.
//   - The last eighth (the headroom) only takes owners that hold less than
//     the floor (a quarter of it): one owner alone, however it is judged
//     above, always leaves room for a few newcomers at once, and a
//     newcomer that hogs the headroom leaves room for the next.
// No account's connection is cut for fairness; a hog gives its room back as
// its connections end, and the others take it.
//
// A relay in which one direction has ended (a half-closed connection:
// the application closed and its server never does, say) still holds its
// socket until its half-close limit runs out, minutes later. Its share may
// be marked reclaimable once the direction still open has moved nothing
// for a while, and marked busy again when it moves: a download that goes
// on after its application closed its own side is never taken back.
//
// A relay's connections (a local proxy's upstream ones, say) are nobody's
// in particular: whoever uses the relay opens them. They are charged to an
// owner of their own that gives way (`Share::claim` with a close): its
// oldest may be ended to make room. So one user holding many connections
// through the relay keeps nobody's new connections out of it, and no
// account pays with its own room for what the relay carries.
//
// Before a connection is refused, shares are taken back and their
// connections ended, in this order:
//   - an owner that gives way replaces its own oldest first: once it may
//     hold no more, each of its new connections ends its oldest;
//   - an owner over its share makes room from its own reclaimable ones
//     only, the longest reclaimable first;
//   - for want of room, (1) the asking owner's own reclaimable ones go
//     first, (2) then those of the owner furthest over its fair share,
//     (3) then the oldest of an owner that gives way for as long as it
//     holds more than its fair share, (4) then anyone's reclaimable ones,
//     the longest reclaimable first. A connection whose owner is not known
//     yet starts at (2).
// So a hog pays for the room it takes, and its load ends nobody else's
// connections while it has any of its own to give; what a relay carries
// ends no account's connection while the relay holds more than its fair
// share. Nothing is taken back for a connection that would be refused even
// with all it may take back.
//
// The count is kept here rather than asked of the system: counting the open
// descriptors would itself take one, and cost a walk over all of them for
// every new connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace corvanta::base {

class DescriptorBudget : public std::enable_shared_from_this<DescriptorBudget> {
public:
    // The fewest descriptors kept back from connections, for what the
    // process needs besides them.
    static constexpr std::size_t kMinimumReserve = 128;
    // What is kept back of a process limit of `limit` descriptors: an eighth,
    // no less than kMinimumReserve, and never more than half, so that a
    // small limit still leaves connections a share.
    static std::size_t reserve_for(std::size_t limit);
    // The share of connections under `limit` (no value: no limit, no cap).
    static std::size_t capacity_for(std::optional<std::size_t> limit);

    // Who holds connections, as the budget tells them apart: a key the
    // caller makes (the engine's: the account of a captured connection;
    // the agent's: the account of a client on this computer).
    using Owner = std::uint64_t;

    // The fair share's figures for a capacity (see above).
    static std::size_t headroom(std::size_t capacity) { return capacity / 8; }
    static std::size_t floor_share(std::size_t capacity);
    static std::size_t fair_share(std::size_t capacity, std::size_t owners);

    enum class Verdict { granted, over_share, short_of_room };
    // What an owner asking for `count` more is told.
    struct Load {
        std::size_t capacity = 0;
        std::size_t used = 0;    // by every connection but the one asking
        std::size_t held = 0;    // of that, by the asking owner
        std::size_t owners = 1;  // owners holding any, the asking one included
        std::size_t count = 1;
    };
    static Verdict judge(const Load& load);

    // Room for `capacity` descriptors held by connections at once.
    static std::shared_ptr<DescriptorBudget> create(std::size_t capacity);

    class Share;
    // The outcome of charging a share to its owner.
    struct Claim {
        Verdict verdict = Verdict::granted;
        std::size_t held = 0;       // what the owner held before
        std::size_t share = 0;      // its fair share
        std::size_t reclaimed = 0;  // half-closed connections closed for it
        // Shares of owners that give way ended for it: the asking owner's
        // oldest, or, for want of room, those of one over its fair share.
        std::size_t replaced = 0;
        // A refusal for want of room that begins a spell of them.
        bool shortage_began = false;
        std::size_t capacity = 0;   // the budget's
    };

    // Descriptors taken; given back when it goes.
    class Share {
    public:
        Share(Share&& other) noexcept;
        Share& operator=(Share&&) = delete;
        Share(const Share&) = delete;
        ~Share();

        // Charges the share to `owner`, judged as above; once. On a refusal
        // the share stays uncharged and the caller lets it go (the
        // connection is refused). Any thread.
        Claim claim(Owner owner);
        // As above, for an owner that gives way to itself: when it may hold
        // no more, its oldest share charged this way is taken back and its
        // `close` called (from whichever thread asks, never under the
        // budget's lock) to make room, instead of this one being refused.
        // This share then stands in that owner's line with `close`.
        Claim claim(Owner owner, std::function<void()> close);
        // One direction of the connection has ended and the other has been
        // idle for a while: when room runs short, the share may be taken
        // back and `close` called (from whichever thread asks for room,
        // never under the budget's lock) to end the connection. Again after
        // `not_reclaimable`, with the `close` then given. Taken back either
        // way (by this `close` or, in a line, by the claim's), a share ends
        // by one close only.
        void reclaimable(std::function<void()> close);
        // The open direction moves again: not to be taken back. Harmless
        // when the share is not reclaimable, or taken back already (its
        // `close` then runs or ran).
        void not_reclaimable();

    private:
        friend class DescriptorBudget;
        struct HalfClosed;
        struct InLine;
        Share(std::shared_ptr<DescriptorBudget> budget, std::size_t count);

        std::shared_ptr<DescriptorBudget> budget_;
        std::size_t count_;
        std::optional<Owner> owner_;  // none until claimed
        // Only once reclaimable; kept while it is busy again, for the
        // next time. A node apart keeps that cost off the connections that
        // never are.
        std::unique_ptr<HalfClosed> half_closed_;
        // Only when its owner gives way to itself.
        std::unique_ptr<InLine> in_line_;
    };

    struct Grant {
        std::optional<Share> share;  // none: refused, too few are left
        // This refusal begins a spell short of descriptors (the first since
        // the last one ended): the caller says so once.
        bool shortage_began = false;
        // This grant ends such a spell: connections have given back a
        // quarter of the room since.
        bool shortage_ended = false;
        // Half-closed connections closed to make room for this one.
        std::size_t reclaimed = 0;
        // Shares of an owner over its fair share that gives way, ended to
        // make room for this one.
        std::size_t replaced = 0;
    };
    // `count` descriptors for one connection whose owner is not known yet,
    // or a refusal when that would pass the capacity even after taking back
    // every reclaimable share and the oldest of an owner that gives way
    // while it holds more than its fair share. Any thread.
    Grant take(std::size_t count);

    std::size_t capacity() const { return capacity_; }
    std::size_t in_use() const;
    // What `owner` holds now.
    std::size_t held_by(Owner owner) const;

private:
    struct OwnerState {
        std::size_t held = 0;
        std::list<Share::HalfClosed*> half_closed;  // longest reclaimable first
        std::size_t reclaimable = 0;                // their counts
        std::list<Share::InLine*> line;             // shares that give way, oldest first
        std::size_t lined = 0;                      // their counts
    };
    using Closers = std::vector<std::function<void()>>;

    explicit DescriptorBudget(std::size_t capacity) : capacity_(capacity) {}
    // `close` set: the owner gives way to itself (Share::claim).
    Claim charge(Share& share, Owner owner, std::function<void()>* close);
    void mark_reclaimable(Share& share, std::function<void()> close);
    void mark_busy(Share& share);
    void give_back(Share& share);
    // What one step of making room took back.
    enum class Taken { nothing, reclaimed, replaced };
    // Under mu_: takes back one share but `spared`, in the order for want
    // of room (see above), for `asking` when known; owners that give way
    // are judged by their fair share among `owners`. Its close joins
    // `closers`.
    Taken take_back_for(std::optional<Owner> asking, std::size_t owners, Closers& closers,
                        const Share::HalfClosed* spared = nullptr);
    // Under mu_: the most that owners that give way, but `asking`, would
    // give up past their fair share among `owners`.
    std::size_t replaceable(std::optional<Owner> asking, std::size_t owners) const;
    // Under mu_: the same, the first of `list` (none: false).
    bool reclaim_oldest(std::list<Share::HalfClosed*>* list, Closers& closers, const Share::HalfClosed* spared);
    // Under mu_: the reclaimable shares of `owner` (none when it holds none).
    std::list<Share::HalfClosed*>* owner_list(Owner owner);
    // Under mu_: out of the lists it is in.
    void unlink(Share::HalfClosed& node);
    // Under mu_: takes back the oldest share in `owner`'s line, its close
    // joining `closers`; false when the line is empty.
    bool replace_oldest(Owner owner, Closers& closers);
    // Under mu_: the same for the first owner but `asking` whose line is
    // not empty and who holds more than its fair share among `owners`.
    bool replace_over_share(std::optional<Owner> asking, std::size_t owners, Closers& closers);
    // Under mu_: out of its owner's line.
    void leave_line(Share::InLine& node);

    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::size_t used_ = 0;
    bool short_ = false;
    std::unordered_map<Owner, OwnerState> owners_;  // those holding any
    std::list<Share::HalfClosed*> half_closed_;     // every owner's, longest reclaimable first
    std::size_t reclaimable_ = 0;                   // their counts
};

}  // namespace corvanta::base
