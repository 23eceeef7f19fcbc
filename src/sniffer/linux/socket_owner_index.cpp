#include "socket_owner_index.hpp"

#include <unistd.h>

#include <algorithm>

#include "platform/linux/unique_fd.hpp"
#include "proc_fs.hpp"

namespace corvanta::sniffer::linux_proc {

namespace {

// Few busy applications open most connections; a handful of them is enough.
constexpr std::size_t kRecentPids = 8;
// Sockets a quick lookup reads of the latest owner's descriptors at most.
constexpr std::size_t kQuickScanSockets = 256;
// Descriptors that held another socket before, read before the directory is
// listed: the one a new connection reuses is usually among the first.
constexpr std::size_t kLikelyBeforeListing = 4;
// Closed sockets linger in the index until the next full walk; past this
// size the next walk starts from nothing.
constexpr std::size_t kMaxHolders = 1 << 16;
// Descriptors a listing reads of each process it looks at, at most, for
// the sockets it has not seen before ...
constexpr std::size_t kListingScanSockets = 256;
// ... and the processes started since the last walk it looks at, at most.
constexpr std::size_t kListingNewProcesses = 16;

}  // namespace

// What one recent process's descriptors held when last read.
struct SocketOwnerIndex::KnownProcess {
    struct Slot {
        static constexpr std::uint64_t kUnread = ~std::uint64_t{0};
        std::uint64_t inode = kUnread;  // 0: not a socket
        std::uint64_t changed = 0;      // when it was last found holding a new socket; 0: never
        bool new_number = false;        // listed, and not at the listing before
    };
    explicit KnownProcess(std::uint32_t p) : pid(p) {}

    const std::uint32_t pid;
    std::mutex mutex;  // everything below
    platform::UniqueFd fd_dir;
    bool listed = false;  // listed once: numbers unknown after that are new
    std::uint64_t clock = 0;
    std::unordered_map<std::uint32_t, Slot> slots;
    std::vector<std::uint32_t> listing;  // reused between listings
};

SocketOwnerIndex::SocketOwnerIndex(Clock clock)
    : own_(std::make_shared<KnownProcess>(static_cast<std::uint32_t>(::getpid()))), clock_(std::move(clock)) {}
SocketOwnerIndex::~SocketOwnerIndex() = default;

std::uint64_t SocketOwnerIndex::descriptors_read() const { return reads_.load(std::memory_order_relaxed); }

std::optional<SocketOwnerIndex::Holder> SocketOwnerIndex::remembered(std::uint64_t inode) {
    std::lock_guard lock(map_mutex_);
    const auto it = holders_.find(inode);
    if (it == holders_.end()) return std::nullopt;
    return it->second;
}

void SocketOwnerIndex::forget(std::uint64_t inode, const Holder& h) {
    std::lock_guard lock(map_mutex_);
    const auto it = holders_.find(inode);
    if (it != holders_.end() && it->second.pid == h.pid && it->second.fd == h.fd) holders_.erase(it);
}

void SocketOwnerIndex::remember(const Seen& found) {
    if (found.empty()) return;
    std::lock_guard lock(map_mutex_);
    if (holders_.size() > kMaxHolders) holders_.clear();
    for (const auto& [inode, holder] : found) holders_.insert_or_assign(inode, holder);
}

void SocketOwnerIndex::note_recent(std::uint32_t pid) { note_in(recent_, pid); }

void SocketOwnerIndex::note_in(Recent& list, std::uint32_t pid) {
    std::lock_guard lock(map_mutex_);
    const auto it = std::find_if(list.begin(), list.end(), [pid](const auto& p) { return p->pid == pid; });
    if (it == list.begin() && it != list.end()) return;
    std::shared_ptr<KnownProcess> p;
    if (it != list.end()) {
        p = std::move(*it);
        list.erase(it);
    } else {
        p = std::make_shared<KnownProcess>(pid);
    }
    list.insert(list.begin(), std::move(p));
    if (list.size() > kRecentPids) list.pop_back();
}

void SocketOwnerIndex::drop_recent(const std::shared_ptr<KnownProcess>& gone) {
    std::lock_guard lock(map_mutex_);
    std::erase(recent_, gone);
    std::erase(listing_recent_, gone);
}

SocketOwnerIndex::Recent SocketOwnerIndex::recent() {
    std::lock_guard lock(map_mutex_);
    return recent_;
}

SocketOwnerIndex::Recent SocketOwnerIndex::listing_recent() {
    std::lock_guard lock(map_mutex_);
    return listing_recent_;
}

bool SocketOwnerIndex::search(KnownProcess& p, const std::unordered_set<std::uint64_t>& wanted, std::size_t bound,
                              Seen& seen) {
    using Slot = KnownProcess::Slot;
    if (!p.fd_dir) {
        p.fd_dir.reset(open_fd_dir(p.pid));
        if (!p.fd_dir) return false;
    }
    std::size_t missing = wanted.size();
    std::size_t reads = 0;
    // Reads one descriptor and notes what it holds; false once every wanted
    // inode was seen or the bound is reached.
    const auto read = [&](std::uint32_t fd) {
        ++reads;
        reads_.fetch_add(1, std::memory_order_relaxed);
        const FdTarget target = fd_target(p.fd_dir.get(), fd);
        if (!target.open) {
            p.slots.erase(fd);
        } else {
            Slot& slot = p.slots[fd];
            // A socket where another one was, or under a number that was not
            // there at the listing before: this process reuses numbers here.
            const bool unread = slot.inode == Slot::kUnread;
            if (target.socket_inode != 0 && target.socket_inode != slot.inode && (!unread || slot.new_number))
                slot.changed = ++p.clock;
            slot.inode = target.socket_inode;
            slot.new_number = false;
            if (target.socket_inode != 0) {
                seen.emplace_back(target.socket_inode, Holder{p.pid, fd});
                if (wanted.contains(target.socket_inode)) --missing;
            }
        }
        return missing > 0 && reads < bound;
    };
    // The order known descriptors that changed before are read in: the one
    // that changed longest ago first (its connection is the oldest, the
    // likeliest to have closed and left its number to the new one).
    const auto by_likeliness = [&p](std::uint32_t a, std::uint32_t b) {
        return p.slots[a].changed < p.slots[b].changed;
    };

    // The descriptors that held other sockets before, without a listing.
    std::vector<std::uint32_t> likely;
    for (const auto& [fd, slot] : p.slots)
        if (slot.changed != 0) likely.push_back(fd);
    std::sort(likely.begin(), likely.end(), by_likeliness);
    if (likely.size() > kLikelyBeforeListing) likely.resize(kLikelyBeforeListing);
    for (const std::uint32_t fd : likely)
        if (!read(fd)) return true;

    // Then a listing: numbers not there before, the highest first (a
    // process that holds more connections than before gives them new
    // numbers), then the known ones not read yet.
    if (!list_fd_numbers(p.fd_dir.get(), p.listing)) return false;
    const bool first_listing = !p.listed;
    p.listed = true;
    std::vector<std::uint32_t> fresh;
    std::vector<std::uint32_t> changed;
    std::vector<std::uint32_t> unchanged;
    for (const std::uint32_t fd : p.listing) {
        const auto [slot, added] = p.slots.try_emplace(fd, Slot{Slot::kUnread, 0, !first_listing});
        if (std::find(likely.begin(), likely.end(), fd) != likely.end()) continue;
        if (added && !first_listing) {
            fresh.push_back(fd);
        } else {
            (slot->second.changed != 0 ? changed : unchanged).push_back(fd);
        }
    }
    // Numbers no longer listed were closed.
    if (p.slots.size() > p.listing.size()) {
        const std::unordered_set<std::uint32_t> listed(p.listing.begin(), p.listing.end());
        std::erase_if(p.slots, [&listed](const auto& entry) { return !listed.contains(entry.first); });
    }
    std::sort(fresh.begin(), fresh.end(), std::greater<>());
    std::sort(changed.begin(), changed.end(), by_likeliness);
    // Numbers that never changed, from both ends inwards: a process that
    // only adds sockets gives the new one its highest number, one that
    // reuses numbers the lowest free one.
    std::sort(unchanged.begin(), unchanged.end());
    std::vector<std::uint32_t> ends_inwards;
    ends_inwards.reserve(unchanged.size());
    for (std::size_t lo = 0, hi = unchanged.size(); lo < hi;) {
        ends_inwards.push_back(unchanged[--hi]);
        if (lo < hi) ends_inwards.push_back(unchanged[lo++]);
    }
    for (const auto* group : {&fresh, &changed, &ends_inwards})
        for (const std::uint32_t fd : *group)
            if (!read(fd)) return true;
    return true;
}

std::optional<std::uint32_t> SocketOwnerIndex::quick_owner(std::uint64_t inode) {
    if (const auto h = remembered(inode)) {
        reads_.fetch_add(1, std::memory_order_relaxed);
        if (holds_socket(h->pid, h->fd, inode)) {
            note_recent(h->pid);
            return h->pid;
        }
        forget(inode, *h);
    }
    std::shared_ptr<KnownProcess> latest;
    {
        std::lock_guard lock(map_mutex_);
        if (recent_.empty()) return std::nullopt;
        latest = recent_.front();
    }
    // Another lookup reading that process now may take long (a slow one
    // reads all of it): the slow way answers instead of waiting for it.
    std::unique_lock lock(latest->mutex, std::try_to_lock);
    if (!lock) return std::nullopt;
    Seen seen;
    const bool alive = search(*latest, {inode}, kQuickScanSockets, seen);
    lock.unlock();
    if (!alive) drop_recent(latest);
    remember(seen);
    const bool found = std::any_of(seen.begin(), seen.end(), [inode](const auto& s) { return s.first == inode; });
    if (!found) return std::nullopt;
    return latest->pid;
}

void SocketOwnerIndex::check_remembered(const std::unordered_set<std::uint64_t>& wanted, bool note,
                                        std::unordered_map<std::uint64_t, std::uint32_t>& found,
                                        std::unordered_set<std::uint64_t>& missing) {
    // By holder, so that each holder's descriptors are read through one
    // open /proc/<pid>/fd rather than a path looked up afresh each time.
    std::vector<std::pair<std::uint64_t, Holder>> known;
    for (const std::uint64_t inode : wanted) {
        if (const auto h = remembered(inode))
            known.emplace_back(inode, *h);
        else
            missing.insert(inode);
    }
    std::sort(known.begin(), known.end(), [](const auto& a, const auto& b) { return a.second.pid < b.second.pid; });
    platform::UniqueFd dir;
    std::uint32_t dir_pid = 0;
    for (const auto& [inode, h] : known) {
        if (!dir || dir_pid != h.pid) {
            dir.reset(open_fd_dir(h.pid));
            dir_pid = h.pid;
        }
        reads_.fetch_add(1, std::memory_order_relaxed);
        if (dir && fd_target(dir.get(), h.fd).socket_inode == inode) {
            found.emplace(inode, h.pid);
            if (note) note_recent(h.pid);
            continue;
        }
        forget(inode, h);  // that process let go of it
        missing.insert(inode);
    }
}

void SocketOwnerIndex::walk(const std::unordered_set<std::uint64_t>& missing,
                            const std::function<void(const Seen&)>& take) {
    // Ascending pids, the first holder kept: a socket shared by several
    // processes goes to the lowest pid, as a single full walk reports it.
    last_walk_ = clock_();
    walks_.fetch_add(1, std::memory_order_relaxed);
    Holders fresh;
    std::string error;
    walked_pids_.clear();
    given_before_walk_ = last_given_pid();
    pid_limit_ = pid_limit();
    if (auto pids = list_pids(error)) {
        walked_pids_ = std::move(*pids);
        for (const std::uint32_t pid : walked_pids_) {
            for_each_socket_fd(pid, [&](std::uint32_t fd, std::uint64_t inode) {
                reads_.fetch_add(1, std::memory_order_relaxed);
                fresh.try_emplace(inode, Holder{pid, fd});
                return true;
            });
        }
    }
    Seen wanted_seen;
    for (const std::uint64_t inode : missing)
        if (const auto it = fresh.find(inode); it != fresh.end()) wanted_seen.emplace_back(inode, it->second);
    take(wanted_seen);
    // The recent processes that the walk found an owner among start their
    // memory with what the walk read of them, so that the next socket they
    // open is told apart from these.
    Recent known = recent();
    for (auto& p : listing_recent()) known.push_back(std::move(p));
    known.push_back(own_);
    for (const auto& p : known) {
        if (std::none_of(wanted_seen.begin(), wanted_seen.end(),
                         [&p](const auto& s) { return s.second.pid == p->pid; }))
            continue;
        std::lock_guard lock(p->mutex);
        if (p->listed) continue;
        for (const auto& [inode, holder] : fresh)
            if (holder.pid == p->pid) p->slots.insert_or_assign(holder.fd, KnownProcess::Slot{inode, 0, false});
        p->listed = true;
    }
    {
        std::lock_guard lock(map_mutex_);
        holders_ = std::move(fresh);
    }
}

std::unordered_map<std::uint64_t, std::uint32_t> SocketOwnerIndex::owners(
    const std::unordered_set<std::uint64_t>& wanted) {
    std::unordered_map<std::uint64_t, std::uint32_t> found;
    if (wanted.empty()) return found;
    std::lock_guard walk_lock(walk_mutex_);

    std::unordered_set<std::uint64_t> missing;
    check_remembered(wanted, true, found, missing);
    // What a look at some processes found, for the inodes still missing.
    const auto take = [&](const Seen& seen) {
        remember(seen);
        for (const auto& [inode, holder] : seen) {
            if (missing.erase(inode) == 0) continue;
            found.emplace(inode, holder.pid);
            note_recent(holder.pid);
        }
    };
    if (missing.empty()) return found;

    // One process at a time, the most recent first: the one that opened the
    // last connection has usually opened this one too, and a process with
    // thousands of idle sockets further down the list is not read for it.
    for (const auto& p : recent()) {
        Seen seen;
        bool alive = false;
        {
            std::lock_guard lock(p->mutex);
            alive = search(*p, missing, SIZE_MAX, seen);
        }
        if (!alive) drop_recent(p);
        take(seen);
        if (missing.empty()) return found;
    }
    // Every process, which renews the whole index.
    walk(missing, take);
    return found;
}

std::optional<SocketOwnerIndex::Holder> SocketOwnerIndex::holder(std::uint64_t inode) {
    // A holder found is remembered, and checked as it was found.
    if (owners({inode}).empty()) return std::nullopt;
    return remembered(inode);
}

SocketOwnerIndex::Recent SocketOwnerIndex::started_since_walk() {
    Recent out;
    std::string error;
    const auto pids = list_pids(error);
    if (!pids) return out;
    std::vector<std::uint32_t> fresh;
    for (const std::uint32_t pid : *pids)
        if (!std::binary_search(walked_pids_.begin(), walked_pids_.end(), pid)) fresh.push_back(pid);
    // The newest first: those are the likeliest to have just connected. The
    // largest pids are the newest only until the kernel's counter wraps.
    const auto given_now = last_given_pid();
    if (given_before_walk_ && given_now && pid_limit_)
        order_newest_first(fresh, *given_before_walk_, *given_now, *pid_limit_);
    else
        std::reverse(fresh.begin(), fresh.end());
    for (std::size_t i = 0; i < fresh.size() && out.size() < kListingNewProcesses; ++i)
        out.push_back(std::make_shared<KnownProcess>(fresh[i]));
    return out;
}

std::unordered_map<std::uint64_t, std::uint32_t> SocketOwnerIndex::listing_owners(
    const std::unordered_set<std::uint64_t>& wanted, const std::function<bool(std::uint64_t inode)>& still_open) {
    std::unordered_map<std::uint64_t, std::uint32_t> found;
    if (wanted.empty()) return found;
    // The remembered owners need no turn: a listing of many connections
    // must not keep a new connection's lookup waiting for so long.
    std::unordered_set<std::uint64_t> missing;
    check_remembered(wanted, false, found, missing);
    if (missing.empty()) return found;

    std::lock_guard walk_lock(walk_mutex_);
    // Inodes that the last walk did not find either (a kernel socket, one
    // of a process we may not look into) are not what a walk is made for.
    std::unordered_set<std::uint64_t> unseen;
    for (const std::uint64_t inode : missing)
        if (!missed_by_walk_.contains(inode)) unseen.insert(inode);
    // Before the first walk every socket is new: their holders tell
    // nothing about where the next new ones come from.
    const bool warm = last_walk_.has_value();
    const auto take = [&](const Seen& seen) {
        remember(seen);
        for (const auto& [inode, holder] : seen) {
            if (!missing.contains(inode)) continue;
            found.try_emplace(inode, holder.pid);
            if (unseen.erase(inode) != 0 && warm) note_in(listing_recent_, holder.pid);
        }
    };
    if (warm && !unseen.empty()) {
        // Where new sockets come from, each process looked at once and up to
        // a bound: this process (the control API's accepted ends), the
        // processes that held a listing's latest new sockets (a program
        // that polls the API), those that opened the latest captured
        // connections, and the processes started since the last walk.
        std::vector<std::uint32_t> looked_at;
        const auto look_at = [&](const Recent& processes) {
            for (const auto& p : processes) {
                if (unseen.empty()) return;
                if (std::find(looked_at.begin(), looked_at.end(), p->pid) != looked_at.end()) continue;
                looked_at.push_back(p->pid);
                Seen seen;
                bool alive = false;
                {
                    std::lock_guard lock(p->mutex);
                    alive = search(*p, unseen, kListingScanSockets, seen);
                }
                if (!alive) drop_recent(p);
                take(seen);
            }
        };
        look_at({own_});
        look_at(listing_recent());
        look_at(recent());
        if (!unseen.empty()) look_at(started_since_walk());
    }
    if (unseen.empty() || (last_walk_ && clock_() - *last_walk_ < kListingWalkInterval)) return found;
    if (still_open && std::none_of(unseen.begin(), unseen.end(), still_open)) return found;

    std::erase_if(missing, [&found](std::uint64_t inode) { return found.contains(inode); });
    walk(missing, take);
    missed_by_walk_.clear();
    for (const std::uint64_t inode : missing)
        if (!found.contains(inode)) missed_by_walk_.insert(inode);
    return found;
}

}  // namespace corvanta::sniffer::linux_proc
