// Which process holds a socket inode, remembered between lookups so that a
// burst of new connections does not walk every /proc/<pid>/fd each time.
//
// Two kinds of memory: which process and descriptor held each inode found,
// and, for the few processes that owned the latest sockets found, what each
// of their descriptors held when last read, with their /proc/<pid>/fd kept
// open. A new socket of such a process is then usually found by reading one
// or two descriptors: those that held a different socket before (a process
// that opens connections one after another gives the next one the number
// the last closed one had), then the numbers it had not used before. Every
// answer is a descriptor read just now, so a reused descriptor or a process
// that exited is never reported from memory; and a kept directory belongs
// to its process, not to its pid, so a pid that is used again is read
// afresh.
//
// Locks: the remembered owners and the list of recent processes are guarded
// by one held only while they change hands, never across a read of /proc,
// so that a quick lookup (on a thread that carries traffic) never waits for
// a walk; each recent process's memory has its own, which a quick lookup
// only tries; the slow lookups, which walk, take turns under a third, and
// so do listings once the remembered owners have not told them all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace corvanta::sniffer::linux_proc {

class SocketOwnerIndex {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // A listing walks over every process at most this often.
    static constexpr std::chrono::seconds kListingWalkInterval{5};

    explicit SocketOwnerIndex(Clock clock = &std::chrono::steady_clock::now);
    ~SocketOwnerIndex();
    SocketOwnerIndex(const SocketOwnerIndex&) = delete;
    SocketOwnerIndex& operator=(const SocketOwnerIndex&) = delete;

    // The owners of the wanted inodes (those with none found are absent).
    // A remembered owner is checked with one readlink before it is trusted,
    // so a process that has gone or closed the socket is never reported.
    // Unknown inodes are looked for first in the processes that owned the
    // latest sockets found (where new connections usually come from), one by
    // one from the most recent until all are found, then by at most one walk
    // over every process, which renews the whole index.
    std::unordered_map<std::uint64_t, std::uint32_t> owners(const std::unordered_set<std::uint64_t>& wanted);

    // The owners of the wanted inodes for a listing that is asked for again
    // and again (the connections view), at a cost that follows the inodes
    // wanted, not the descriptors the computer holds: the remembered owners,
    // each checked; then, for inodes that the last walk did not miss too,
    // a few processes up to a bound of reads each; and a walk over
    // every process only while one of those is still missing and still
    // open (`still_open`, when given: a listing of a table read a moment
    // ago names sockets closed since, which nobody holds), and not within
    // kListingWalkInterval of the last walk (the lookups' included).
    // Inodes without an owner until then are absent. The processes looked
    // at are this one, those that held the latest new sockets of listings,
    // the recent ones of lookups (whose order is left as the lookups keep
    // it) and some started since the last walk.
    std::unordered_map<std::uint64_t, std::uint32_t> listing_owners(
        const std::unordered_set<std::uint64_t>& wanted,
        const std::function<bool(std::uint64_t inode)>& still_open = {});

    // The owner of one inode when that takes little: a remembered owner
    // (checked), or a look at the descriptors of the process that owned the
    // latest socket found, up to a bound. No value otherwise, also when
    // another lookup is reading that process just now.
    std::optional<std::uint32_t> quick_owner(std::uint64_t inode);

    struct Holder {
        std::uint32_t pid = 0;
        std::uint32_t fd = 0;
    };
    // The process and descriptor that hold one inode, found as `owners`
    // finds its owner; nothing when none is found.
    std::optional<Holder> holder(std::uint64_t inode);

    // Descriptors read (readlink) by lookups and listings so far, and the
    // walks over every process among them, for tests and benches that
    // check how much one costs.
    std::uint64_t descriptors_read() const;
    std::uint64_t walks() const { return walks_.load(std::memory_order_relaxed); }

    struct KnownProcess;

private:
    using Holders = std::unordered_map<std::uint64_t, Holder>;
    using Seen = std::vector<std::pair<std::uint64_t, Holder>>;

    // The remembered holder of an inode, if any.
    std::optional<Holder> remembered(std::uint64_t inode);
    // Forgets a holder found to have let go of the inode.
    void forget(std::uint64_t inode, const Holder& h);
    // Remembers what a look at one process found.
    void remember(const Seen& found);
    using Recent = std::vector<std::shared_ptr<KnownProcess>>;
    void note_recent(std::uint32_t pid);
    void note_in(Recent& list, std::uint32_t pid);
    // Drops a recent process that has gone.
    void drop_recent(const std::shared_ptr<KnownProcess>& gone);
    Recent recent();
    Recent listing_recent();
    // The processes not there at the last walk, the newest first, as many
    // as a listing looks at (under walk_mutex_).
    Recent started_since_walk();
    // The remembered owners of `wanted` that still hold them, into `found`
    // (noted as recent when `note` says so); the others into `missing`.
    void check_remembered(const std::unordered_set<std::uint64_t>& wanted, bool note,
                          std::unordered_map<std::uint64_t, std::uint32_t>& found,
                          std::unordered_set<std::uint64_t>& missing);
    // Every process's descriptors: gives the holders of `missing` found to
    // `take`, then renews the remembered owners (and the memory of the
    // recent processes among those holders that have none yet).
    void walk(const std::unordered_set<std::uint64_t>& missing, const std::function<void(const Seen&)>& take);
    // Reads `p`'s descriptors, the likeliest first, until every inode of
    // `wanted` was seen or `bound` descriptors were read; what was seen
    // goes to `seen`. False when the process has gone.
    bool search(KnownProcess& p, const std::unordered_set<std::uint64_t>& wanted, std::size_t bound, Seen& seen);

    std::mutex walk_mutex_;  // one slow lookup at a time
    std::mutex map_mutex_;   // holders_, recent_ and listing_recent_
    Holders holders_;
    Recent recent_;  // most recent first
    // The processes that held the latest sockets a listing had not seen
    // before (a program that polls the control API, this service's own
    // accepted ends), most recent first: where listings look first. Apart
    // from recent_, whose order the lookups of new connections keep.
    Recent listing_recent_;
    std::shared_ptr<KnownProcess> own_;  // this process, for listings
    std::atomic<std::uint64_t> reads_{0};
    std::atomic<std::uint64_t> walks_{0};
    Clock clock_;
    // Under walk_mutex_: when the last walk was, and which inodes a listing
    // wanted that it did not find.
    std::optional<std::chrono::steady_clock::time_point> last_walk_;
    std::unordered_set<std::uint64_t> missed_by_walk_;
    std::vector<std::uint32_t> walked_pids_;  // ascending
    std::optional<std::uint32_t> given_before_walk_;  // the last pid given as it began
    std::optional<std::uint32_t> pid_limit_;          // the kernel's, as the walk read it
};

}  // namespace corvanta::sniffer::linux_proc
