// Small readers of the Linux /proc and /sys file systems used by the process
// lookup. Every reader reports failure as an empty result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::sniffer::linux_proc {

// The whole file, or nothing when it cannot be read. /proc files report a
// size of 0, so this reads until the end instead of trusting the size.
std::optional<std::string> read_text_file(const std::filesystem::path& file);

// The identifiers of the processes present now, ascending; nothing when
// /proc cannot be listed (with the reason in `error`).
std::optional<std::vector<std::uint32_t>> list_pids(std::string& error);

// The pid the kernel gave last (the last field of /proc/loadavg) and the
// bound its pids stay below, where it starts again from the bottom
// (/proc/sys/kernel/pid_max); nothing when they cannot be read.
std::optional<std::uint32_t> last_given_pid();
std::optional<std::uint32_t> pid_limit();

// Puts the newest processes first, by the order the kernel gave their pids
// out: it hands them on upwards from the last one given and wraps at
// `limit`, so after a wrap a small pid is newer than a large one. The pids
// given after `given_before` up to `given_now` come first, the latest
// first; the others follow, largest first.
void order_newest_first(std::vector<std::uint32_t>& pids, std::uint32_t given_before, std::uint32_t given_now,
                        std::uint32_t limit);

// Calls `visit` with the fd number and inode of each socket a process holds,
// until it returns false. Nothing happens when the process has gone or its
// descriptors are not ours to read.
void for_each_socket_fd(std::uint32_t pid, const std::function<bool(std::uint32_t, std::uint64_t)>& visit);

// True when descriptor `fd` of process `pid` is the socket `inode` now.
bool holds_socket(std::uint32_t pid, std::uint32_t fd, std::uint64_t inode);

// /proc/<pid>/fd opened as a directory (-1 when it cannot be). Reads through
// it keep to that process even once its pid is given to another.
int open_fd_dir(std::uint32_t pid);

// The descriptor numbers listed in an open /proc/<pid>/fd, read again from
// its start; false when the process has gone or it cannot be read.
bool list_fd_numbers(int fd_dir, std::vector<std::uint32_t>& fds);

// What descriptor `fd` of an open /proc/<pid>/fd refers to now.
struct FdTarget {
    bool open = false;             // false: the descriptor is closed, or the process gone
    std::uint64_t socket_inode = 0;  // 0: not a socket
};
FdTarget fd_target(int fd_dir, std::uint32_t fd);

// The image of a process (the target of /proc/<pid>/exe, without the
// " (deleted)" mark the kernel adds once the file is gone).
std::optional<std::filesystem::path> process_image(std::uint32_t pid);

// What tells a process from a later one given the same pid: the inode of
// its /proc/<pid> directory (number and change time). The kernel makes that
// inode anew for each process (a pid used again gets a new one), and a
// stat of it costs far less than reading /proc/<pid>/stat for the start
// time. The same process may be given a new one when the kernel dropped
// the old from its cache: then it only looks new. Nothing when it has gone.
struct ProcessIdentity {
    std::uint64_t inode = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const ProcessIdentity&) const = default;
};
std::optional<ProcessIdentity> process_identity(std::uint32_t pid);

// The start time of a process (clock ticks since boot, field 22 of its
// /proc/<pid>/stat) read through its open /proc/<pid>/fd (open_fd_dir), so
// that it is that process's even once its pid is given to another; nothing
// when it has gone. With the pid it names the process for good: a later
// process given the same pid starts later.
std::optional<std::uint64_t> process_start_time(int fd_dir);

// Field 22 of a /proc/<pid>/stat text (the command name, field 2, may hold
// blanks and parentheses: the fields are counted from its last ')').
std::optional<std::uint64_t> start_time_of_stat(std::string_view stat);

// The short command name of a process (/proc/<pid>/comm without its newline).
std::optional<std::string> process_comm(std::uint32_t pid);

// The user a process runs as (the owner of /proc/<pid>).
std::optional<std::uint32_t> process_uid(std::uint32_t pid);

// True when the interface is a loopback device (/sys/class/net/<name>/type is
// ARPHRD_LOOPBACK), or, when that cannot be read, when it is named "lo".
bool is_loopback_interface(const std::string& name);

}  // namespace corvanta::sniffer::linux_proc
