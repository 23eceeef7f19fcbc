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

bool SocketOwnerIndex::still_holds(std::uint64_t inode, const Holder& h) const {
    return holds_socket(h.pid, h.fd, inode);
}

void SocketOwnerIndex::scan_process(std::uint32_t pid) {
    for_each_socket_fd(pid, [&](std::uint32_t fd, std::uint64_t inode) {
        holders_.try_emplace(inode, Holder{pid, fd});
        return true;
    });
}

void SocketOwnerIndex::rebuild() {
    holders_.clear();
    std::string error;
    const auto pids = list_pids(error);
    if (!pids) return;
    // Ascending pids with try_emplace: a socket shared by several processes
    // goes to the lowest pid, as a single full walk reports it.
    for (const std::uint32_t pid : *pids) scan_process(pid);
}

void SocketOwnerIndex::note_recent(std::uint32_t pid) {
    const auto it = std::find(recent_pids_.begin(), recent_pids_.end(), pid);
    if (it != recent_pids_.end()) recent_pids_.erase(it);
    recent_pids_.insert(recent_pids_.begin(), pid);
    if (recent_pids_.size() > kRecentPids) recent_pids_.pop_back();
}

std::optional<std::uint32_t> SocketOwnerIndex::quick_owner(std::uint64_t inode) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    if (const auto it = holders_.find(inode); it != holders_.end()) {
        if (still_holds(inode, it->second)) {
            const std::uint32_t pid = it->second.pid;
            note_recent(pid);
            return pid;
        }
        holders_.erase(it);
    }
    if (recent_pids_.empty()) return std::nullopt;
    const std::uint32_t pid = recent_pids_.front();
    bool found = false;
    std::size_t seen = 0;
    // Newest first: the socket asked about was usually opened a moment ago,
    // after every other socket of a busy process.
    for_each_socket_fd_newest_first(pid, [&](std::uint32_t fd, std::uint64_t socket_inode) {
        holders_.insert_or_assign(socket_inode, Holder{pid, fd});
        found = socket_inode == inode;
        return !found && ++seen < kQuickScanSockets;
    });
    if (!found) return std::nullopt;
    return pid;
}

std::unordered_map<std::uint64_t, std::uint32_t> SocketOwnerIndex::owners(
    const std::unordered_set<std::uint64_t>& wanted) {
    std::unordered_map<std::uint64_t, std::uint32_t> found;
    if (wanted.empty()) return found;
    std::lock_guard lock(mutex_);

    std::vector<std::uint64_t> missing;
    const auto resolve = [&](bool verify) {
        missing.clear();
        for (const std::uint64_t inode : wanted) {
            if (found.contains(inode)) continue;
            const auto it = holders_.find(inode);
            if (it != holders_.end() && (!verify || still_holds(inode, it->second))) {
                found.emplace(inode, it->second.pid);
                note_recent(it->second.pid);
                continue;
            }
            if (it != holders_.end()) holders_.erase(it);  // that process let go of it
            missing.push_back(inode);
        }
    };

    resolve(true);
    if (missing.empty()) return found;

    if (holders_.size() > kMaxHolders) holders_.clear();
    // One process at a time, the most recent first: the one that opened the
    // last connection has usually opened this one too, and a process with
    // thousands of idle sockets further down the list is not read for it.
    const auto recent = recent_pids_;
    for (const std::uint32_t pid : recent) {
        scan_process(pid);
        // Entries just read are current; older ones for these inodes were erased.
        resolve(false);
        if (missing.empty()) return found;
    }

    rebuild();
    resolve(false);
    return found;
}

}  // namespace corvanta::sniffer::linux_proc
