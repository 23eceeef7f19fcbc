// Which process holds a socket inode, remembered between lookups so that a
// burst of new connections does not walk every /proc/<pid>/fd each time.
//
// Two locks: the remembered owners are guarded by one held only while the
// map changes hands, never across a read of /proc, so that a quick lookup
// (on a thread that carries traffic) never waits for a walk; the slow
// lookups, which walk, take turns under the other.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace corvanta::sniffer::linux_proc {

class SocketOwnerIndex {
public:
    // The owners of the wanted inodes (those with none found are absent).
    // A remembered owner is checked with one readlink before it is trusted,
    // so a process that has gone or closed the socket is never reported.
    // Unknown inodes are looked for first in the processes that owned the
    // latest sockets found (where new connections usually come from), one by
    // one from the most recent until all are found, then by at most one walk
    // over every process, which renews the whole index.
    std::unordered_map<std::uint64_t, std::uint32_t> owners(const std::unordered_set<std::uint64_t>& wanted);

    // The owner of one inode when that takes little: a remembered owner
    // (checked), or a look at the descriptors of the process that owned the
    // latest socket found, from its highest descriptor down and up to a
    // bound. No value otherwise.
    std::optional<std::uint32_t> quick_owner(std::uint64_t inode);

private:
    struct Holder {
        std::uint32_t pid = 0;
        std::uint32_t fd = 0;
    };
    using Holders = std::unordered_map<std::uint64_t, Holder>;

    // The remembered holder of an inode, if any.
    std::optional<Holder> remembered(std::uint64_t inode);
    // Forgets a holder found to have let go of the inode.
    void forget(std::uint64_t inode, const Holder& h);
    // Remembers what a look at one process found.
    void remember(const std::vector<std::pair<std::uint64_t, Holder>>& found);
    void note_recent(std::uint32_t pid);

    std::mutex walk_mutex_;  // one slow lookup at a time
    std::mutex map_mutex_;   // holders_ and recent_pids_
    Holders holders_;
    std::vector<std::uint32_t> recent_pids_;  // most recent first
};

}  // namespace corvanta::sniffer::linux_proc
