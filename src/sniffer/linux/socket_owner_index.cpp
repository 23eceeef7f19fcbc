#include "socket_owner_index.hpp"

#include <algorithm>

#include "proc_fs.hpp"

namespace corvanta::sniffer::linux_proc {

namespace {

// Few busy applications open most connections; a handful of them is enough.
constexpr std::size_t kRecentPids = 8;
// Sockets a quick lookup reads of the latest owner's descriptors at most,
// the newest first.
constexpr std::size_t kQuickScanSockets = 256;
// Closed sockets linger in the index until the next full walk; past this
// size the next walk starts from nothing.
constexpr std::size_t kMaxHolders = 1 << 16;

}  // namespace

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

void SocketOwnerIndex::remember(const std::vector<std::pair<std::uint64_t, Holder>>& found) {
    std::lock_guard lock(map_mutex_);
    if (holders_.size() > kMaxHolders) holders_.clear();
    for (const auto& [inode, holder] : found) holders_.insert_or_assign(inode, holder);
}

void SocketOwnerIndex::note_recent(std::uint32_t pid) {
    std::lock_guard lock(map_mutex_);
    const auto it = std::find(recent_pids_.begin(), recent_pids_.end(), pid);
    if (it != recent_pids_.end()) recent_pids_.erase(it);
    recent_pids_.insert(recent_pids_.begin(), pid);
    if (recent_pids_.size() > kRecentPids) recent_pids_.pop_back();
}

std::optional<std::uint32_t> SocketOwnerIndex::quick_owner(std::uint64_t inode) {
    if (const auto h = remembered(inode)) {
        if (holds_socket(h->pid, h->fd, inode)) {
            note_recent(h->pid);
            return h->pid;
        }
        forget(inode, *h);
    }
    std::uint32_t pid = 0;
    {
        std::lock_guard lock(map_mutex_);
        if (recent_pids_.empty()) return std::nullopt;
        pid = recent_pids_.front();
    }
    // Newest first: the socket asked about was usually opened a moment ago,
    // after every other socket of a busy process.
    std::vector<std::pair<std::uint64_t, Holder>> seen;
    bool found = false;
    for_each_socket_fd_newest_first(pid, [&](std::uint32_t fd, std::uint64_t socket_inode) {
        seen.emplace_back(socket_inode, Holder{pid, fd});
        found = socket_inode == inode;
        return !found && seen.size() < kQuickScanSockets;
    });
    remember(seen);
    if (!found) return std::nullopt;
    return pid;
}

std::unordered_map<std::uint64_t, std::uint32_t> SocketOwnerIndex::owners(
    const std::unordered_set<std::uint64_t>& wanted) {
    std::unordered_map<std::uint64_t, std::uint32_t> found;
    if (wanted.empty()) return found;
    std::lock_guard walk(walk_mutex_);

    // The remembered owners, each checked.
    std::vector<std::uint64_t> missing;
    for (const std::uint64_t inode : wanted) {
        if (const auto h = remembered(inode)) {
            if (holds_socket(h->pid, h->fd, inode)) {
                found.emplace(inode, h->pid);
                note_recent(h->pid);
                continue;
            }
            forget(inode, *h);  // that process let go of it
        }
        missing.push_back(inode);
    }
    // What a look at some processes found, for the inodes still missing.
    const auto take = [&](const std::vector<std::pair<std::uint64_t, Holder>>& seen) {
        remember(seen);
        for (const auto& [inode, holder] : seen) {
            const auto it = std::find(missing.begin(), missing.end(), inode);
            if (it == missing.end() || found.contains(inode)) continue;
            found.emplace(inode, holder.pid);
            note_recent(holder.pid);
            missing.erase(it);
        }
    };
    if (missing.empty()) return found;

    // One process at a time, the most recent first: the one that opened the
    // last connection has usually opened this one too, and a process with
    // thousands of idle sockets further down the list is not read for it.
    std::vector<std::uint32_t> recent;
    {
        std::lock_guard lock(map_mutex_);
        recent = recent_pids_;
    }
    for (const std::uint32_t pid : recent) {
        std::vector<std::pair<std::uint64_t, Holder>> seen;
        for_each_socket_fd_newest_first(pid, [&](std::uint32_t fd, std::uint64_t inode) {
            seen.emplace_back(inode, Holder{pid, fd});
            return true;
        });
        take(seen);
        if (missing.empty()) return found;
    }

    // Every process, which renews the whole index. Ascending pids, the first
    // holder kept: a socket shared by several processes goes to the lowest
    // pid, as a single full walk reports it.
    Holders fresh;
    std::string error;
    if (const auto pids = list_pids(error)) {
        for (const std::uint32_t pid : *pids) {
            for_each_socket_fd(pid, [&](std::uint32_t fd, std::uint64_t inode) {
                fresh.try_emplace(inode, Holder{pid, fd});
                return true;
            });
        }
    }
    std::vector<std::pair<std::uint64_t, Holder>> wanted_seen;
    for (const std::uint64_t inode : missing)
        if (const auto it = fresh.find(inode); it != fresh.end()) wanted_seen.emplace_back(inode, it->second);
    {
        std::lock_guard lock(map_mutex_);
        holders_ = std::move(fresh);
    }
    take(wanted_seen);
    return found;
}

}  // namespace corvanta::sniffer::linux_proc
