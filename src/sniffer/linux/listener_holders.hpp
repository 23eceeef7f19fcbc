// Which processes hold some listening sockets (a local proxy's), kept
// between checks so that a check reads the descriptors of new processes
// only, not those of every process again.
//
// A process is known by its pid and its identity (the inode of its /proc
// directory), so a pid given to a new process is read afresh. What a known holder held is checked (one readlink
// each) and its descriptors read again when it let go of one. A process
// known not to hold one is not read again: it could only come to hold one
// that another process passes to it, while a pre-forked server's workers,
// which inherit the listener, are new processes. When the listening sockets
// change (the proxy restarted, say), every process is read again.
//
// Not thread-safe: its user takes turns.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "proc_fs.hpp"

namespace corvanta::sniffer::linux_proc {

class ListenerHolders {
public:
    struct Held {
        std::uint32_t pid = 0;
        std::vector<std::uint64_t> inodes;  // the listeners it holds
    };

    // Every process of `pids` (those running now) that holds one of
    // `listeners` (socket inodes), with the ones it holds, in the order of
    // `pids`.
    std::vector<Held> holders(const std::unordered_set<std::uint64_t>& listeners,
                              const std::vector<std::uint32_t>& pids);

    // Descriptors read so far (readlink), for tests and benches.
    std::uint64_t descriptors_read() const { return reads_; }

private:
    struct Known {
        ProcessIdentity identity;
        std::vector<std::pair<std::uint32_t, std::uint64_t>> held;  // descriptor, listener
    };
    // Reads every descriptor of `pid` for the listeners (none held when it
    // has gone or cannot be read).
    void read_all(std::uint32_t pid, Known& known);

    std::unordered_set<std::uint64_t> listeners_;
    std::unordered_map<std::uint32_t, Known> known_;
    std::uint64_t reads_ = 0;
};

}  // namespace corvanta::sniffer::linux_proc
