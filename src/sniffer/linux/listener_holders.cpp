/*
 * Finds which processes hold the given listening sockets and remembers each process's answer for
 * the next call. A call walks the pids, keeps an answer whose process identity still matches once
 * its descriptors are rechecked, and reads the other processes in full. The answers are valid for
 * one set of listeners, so a different set drops them all.
 */
#include "listener_holders.hpp"

#include <algorithm>

#include "proc_fs.hpp"

namespace corvanta::sniffer::linux_proc {

void ListenerHolders::read_all(std::uint32_t pid, Known& known) {
    known.held.clear();
    for_each_socket_fd(pid, [&](std::uint32_t fd, std::uint64_t inode) {
        ++reads_;
        if (listeners_.contains(inode)) known.held.emplace_back(fd, inode);
        return true;
    });
}

std::vector<ListenerHolders::Held> ListenerHolders::holders(const std::unordered_set<std::uint64_t>& listeners,
                                                            const std::vector<std::uint32_t>& pids) {
    std::vector<Held> out;
    if (listeners != listeners_) {
        known_.clear();
        listeners_ = listeners;
    }
    if (listeners_.empty()) return out;
    std::unordered_map<std::uint32_t, Known> now;
    now.reserve(pids.size());
    for (const std::uint32_t pid : pids) {
        // Taken before the descriptors are read: if the pid changes hands in between, the stored
        // identity is the old one and the next call reads the process again.
        const auto identity = process_identity(pid);
        if (!identity) continue;  // gone meanwhile
        Known known;
        const auto it = known_.find(pid);
        if (it != known_.end() && it->second.identity == *identity) {
            known = std::move(it->second);
            // An empty list passes at once, so a process known to hold no listener costs one stat.
            const bool still = std::all_of(known.held.begin(), known.held.end(), [&](const auto& h) {
                ++reads_;
                return holds_socket(pid, h.first, h.second);
            });
            if (!still) read_all(pid, known);
        } else {
            known.identity = *identity;
            read_all(pid, known);
        }
        if (!known.held.empty()) {
            Held h{pid, {}};
            for (const auto& [fd, inode] : known.held) h.inodes.push_back(inode);
            out.push_back(std::move(h));
        }
        now.emplace(pid, std::move(known));
    }
    // Processes that have gone are forgotten.
    known_ = std::move(now);
    return out;
}

}  // namespace corvanta::sniffer::linux_proc
