/*
 * Answers which wanted listener a process holds from a remembered result where that still applies,
 * and otherwise reads its descriptors up to the first match and stores the outcome. Lookup and
 * store lock separately, so two threads may scan the same process at once; the later result
 * replaces the earlier.
 */
#include "serving_processes.hpp"

#include <algorithm>

#include "proc_fs.hpp"

namespace corvanta::sniffer::linux_proc {

// Returns a copy, which stays valid when another thread clears the map.
std::optional<ServingProcesses::Known> ServingProcesses::remembered(const Key& key) {
    std::lock_guard lock(mu_);
    const auto it = known_.find(key);
    if (it == known_.end()) return std::nullopt;
    return it->second;
}

void ServingProcesses::remember(const Key& key, Known known) {
    std::lock_guard lock(mu_);
    // As many processes as that: start afresh rather than keep a list that
    // grows with them.
    if (known_.size() >= kCapacity && !known_.contains(key)) known_.clear();
    known_.insert_or_assign(key, std::move(known));
}

std::optional<std::uint64_t> ServingProcesses::held_listener(std::uint32_t pid, int fd_dir,
                                                             const std::vector<std::uint64_t>& listeners) {
    if (listeners.empty()) return std::nullopt;
    const auto start = process_start_time(fd_dir);
    if (!start) return std::nullopt;
    const Key key{pid, *start};
    std::vector<std::uint64_t> wanted = listeners;
    std::sort(wanted.begin(), wanted.end());
    const auto is_wanted = [&wanted](std::uint64_t inode) {
        return std::binary_search(wanted.begin(), wanted.end(), inode);
    };

    if (auto known = remembered(key)) {
        // A remembered holder serves any list that includes its inode, but a remembered miss only
        // the same set: after a miss for {5, 9}, {9, 5} is answered unread, while {5, 9, 12} is
        // scanned.
        if (known->fd && is_wanted(known->held)) {
            reads_.fetch_add(1, std::memory_order_relaxed);
            if (fd_target(fd_dir, *known->fd).socket_inode == known->held) return known->held;
        } else if (!known->fd && known->listeners == wanted) {
            return std::nullopt;
        }
    }
    Known found{wanted, std::nullopt, 0};
    std::vector<std::uint32_t> fds;
    // Returns before remember, so a failed listing is not kept as a miss.
    if (!list_fd_numbers(fd_dir, fds)) return std::nullopt;  // gone
    for (const std::uint32_t fd : fds) {
        reads_.fetch_add(1, std::memory_order_relaxed);
        const std::uint64_t inode = fd_target(fd_dir, fd).socket_inode;
        if (inode != 0 && is_wanted(inode)) {
            found.fd = fd;
            found.held = inode;
            break;
        }
    }
    remember(key, found);
    if (!found.fd) return std::nullopt;
    return found.held;
}

}  // namespace corvanta::sniffer::linux_proc
