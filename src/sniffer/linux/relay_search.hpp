// The relay check without a walk over every process's descriptors: the
// holder of a request's client end is looked for only among the processes
// that can relay it. Those are this process, the processes whose image is a
// relay of ours (every process's image is read: as many reads as processes
// run) and the processes that hold a listener of a proxy port (remembered
// between checks: ListenerHolders); only their descriptors are read for the
// client's socket. What a check costs follows the processes running and the
// descriptors of those few, not every descriptor of the computer, and the
// answer is still exact: a candidate that holds the socket now.
//
// Thread-safe: checks take turns.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "sniffer/relay_holder.hpp"
#include "sniffer/tcp_row.hpp"

#include "listener_holders.hpp"

namespace corvanta::sniffer::linux_proc {

class RelaySearch {
public:
    // The candidate that holds socket `inode`, judged as
    // ProcessSniffer::relay_holding says. `listeners` holds the listening
    // sockets at each proxy address, in the order of
    // `candidates.proxy_listeners`;
    // `info_of` names a process (one without a readable image is still
    // reported, by its pid).
    std::optional<RelayHolder> holder(std::uint64_t inode, const RelayCandidates& candidates,
                                      const std::vector<std::unordered_set<std::uint64_t>>& listeners,
                                      const ProcessForPid& info_of);

    // Descriptors read so far (readlink), for tests and benches.
    std::uint64_t descriptors_read() const;

private:
    // Whether process `pid` holds socket `inode` now.
    bool holds(std::uint32_t pid, std::uint64_t inode);

    mutable std::mutex mutex_;
    ListenerHolders holders_;
    std::uint64_t reads_ = 0;
};

}  // namespace corvanta::sniffer::linux_proc
