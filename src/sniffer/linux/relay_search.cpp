/*
 * Finds the process that holds one connection's socket, trying candidates in a fixed order: the
 * own pid, processes accepted by image, then processes holding one of the given listeners. The
 * first match ends the search. One mutex covers all of it, since the read counter and the
 * remembered listener holders change on the way.
 */
#include "relay_search.hpp"

#include <algorithm>

#include "proc_fs.hpp"

namespace corvanta::sniffer::linux_proc {

// Changes reads_, so it must be called with mutex_ held.
bool RelaySearch::holds(std::uint32_t pid, std::uint64_t inode) {
    bool found = false;
    for_each_socket_fd(pid, [&](std::uint32_t, std::uint64_t held) {
        ++reads_;
        found = held == inode;
        return !found;
    });
    return found;
}

std::uint64_t RelaySearch::descriptors_read() const {
    std::lock_guard lock(mutex_);
    return reads_ + holders_.descriptors_read();
}

std::optional<RelayHolder> RelaySearch::holder(std::uint64_t inode, const RelayCandidates& candidates,
                                               const std::vector<std::unordered_set<std::uint64_t>>& listeners,
                                               const ProcessForPid& info_of) {
    std::lock_guard lock(mutex_);
    // Needs no listing of /proc, so this answer is found even when that listing would fail.
    if (holds(candidates.own_pid, inode)) return RelayHolder{process_or_pid(info_of, candidates.own_pid), std::nullopt};

    std::string error;
    const auto pids = list_pids(error);
    if (!pids) return std::nullopt;
    if (candidates.relays_by_image) {
        for (const std::uint32_t pid : *pids) {
            if (pid == candidates.own_pid) continue;
            auto info = info_of(pid);
            // The image test comes before the descriptor walk, so only processes it accepts have
            // their descriptors read here.
            if (info && candidates.relays_by_image(*info) && holds(pid, inode))
                return RelayHolder{std::move(*info), std::nullopt};
        }
    }

    std::unordered_set<std::uint64_t> every_listener;
    for (const auto& port : listeners) every_listener.insert(port.begin(), port.end());
    for (const auto& held : holders_.holders(every_listener, *pids)) {
        if (!holds(held.pid, inode)) continue;
        // The first proxy, in configuration order, whose port it listens on.
        for (std::size_t i = 0; i < listeners.size(); ++i) {
            // With listeners {10} and {20, 21}, a process holding 21 gives index 1.
            const bool serves = std::any_of(held.inodes.begin(), held.inodes.end(),
                                            [&](std::uint64_t l) { return listeners[i].contains(l); });
            if (serves) return RelayHolder{process_or_pid(info_of, held.pid), i};
        }
    }
    return std::nullopt;
}

}  // namespace corvanta::sniffer::linux_proc
