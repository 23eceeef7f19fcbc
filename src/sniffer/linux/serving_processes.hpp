// Which processes hold one of some listening sockets (a local proxy's
// listener), asked about the holder of a connection, and remembered so that
// a process that opens connections in bursts is not read again for each.
//
// A process is known by its pid and its start time, both read through its
// open /proc/<pid>/fd: a later process given the same pid is another
// process, and nothing said of the earlier one carries over to it. What a
// holder held is checked (one readlink) before it is trusted again; a
// process found not to hold any of the listeners is not read again while
// they stay the same (it could only come to hold one that another process
// passes to it, while a pre-forked server's workers, which inherit the
// listener, are new processes). At most kCapacity processes are
// remembered.
//
// Thread-safe: the memory is locked only while it changes hands, never
// across a read of /proc.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace corvanta::sniffer::linux_proc {

class ServingProcesses {
public:
    static constexpr std::size_t kCapacity = 1024;

    // Which of `listeners` (socket inodes) the process `pid`, whose
    // /proc/<pid>/fd is open as `fd_dir`, holds now; nothing when it holds
    // none or has gone.
    std::optional<std::uint64_t> held_listener(std::uint32_t pid, int fd_dir,
                                               const std::vector<std::uint64_t>& listeners);

    // Descriptors read so far (readlink), for tests and benches.
    std::uint64_t descriptors_read() const { return reads_.load(std::memory_order_relaxed); }

private:
    struct Key {
        std::uint32_t pid = 0;
        std::uint64_t start = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept { return std::hash<std::uint64_t>{}(k.start) ^ k.pid; }
    };
    struct Known {
        std::vector<std::uint64_t> listeners;  // sorted: what was looked for
        std::optional<std::uint32_t> fd;       // the descriptor that held one of them
        std::uint64_t held = 0;
    };

    std::optional<Known> remembered(const Key& key);
    void remember(const Key& key, Known known);

    std::mutex mu_;
    std::unordered_map<Key, Known, KeyHash> known_;
    std::atomic<std::uint64_t> reads_{0};
};

}  // namespace corvanta::sniffer::linux_proc
