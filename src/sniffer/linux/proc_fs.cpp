/*
 * Turns the text, links and directories of /proc and /sys into pids, descriptor numbers, socket
 * inodes, identities and start times. Functions that take a pid build a path from it and so answer
 * for whichever process has that pid at the moment. Those that take an open descriptor directory
 * stay with one process: the directory from open_fd_dir serves to list its numbers, read single
 * targets and find the start time. Nothing is kept between calls.
 */
#include "proc_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <string_view>

namespace corvanta::sniffer::linux_proc {

namespace {

// Accepts a name only when all of it is a decimal number that fits 32 bits, so "self", "..", "12a"
// and an empty name are passed over. Descriptor numbers go through it too.
std::optional<std::uint32_t> parse_pid(const char* name) {
    std::string_view s(name);
    std::uint32_t pid = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return pid;
}

std::optional<std::string> read_link(const std::string& link) {
    std::string buf(256, '\0');
    for (;;) {
        // readlink cuts a long target without saying so and adds no terminator. A result that
        // fills the buffer may be incomplete, so it is read again into twice the space, from 256
        // up to 65536 bytes; one that fills even that counts as a failure.
        const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        if (buf.size() >= 65536) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

// The inode of a "socket:[12345]" link text.
std::optional<std::uint64_t> socket_inode(std::string_view link) {
    constexpr std::string_view prefix = "socket:[";
    // The two characters beyond the prefix are at least one digit and the closing bracket.
    if (link.size() < prefix.size() + 2 || link.substr(0, prefix.size()) != prefix || link.back() != ']')
        return std::nullopt;
    // For "socket:[12345]" the prefix takes 8 of the 14 characters, and 14 - 8 - 1 leaves the 5
    // digits.
    link = link.substr(prefix.size(), link.size() - prefix.size() - 1);
    std::uint64_t inode = 0;
    auto [p, ec] = std::from_chars(link.data(), link.data() + link.size(), inode);
    if (ec != std::errc() || p != link.data() + link.size()) return std::nullopt;
    return inode;
}

}  // namespace

std::optional<std::string> read_text_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::optional<std::vector<std::uint32_t>> list_pids(std::string& error) {
    DIR* dir = ::opendir("/proc");
    if (!dir) {
        error = std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")";
        return std::nullopt;
    }
    std::vector<std::uint32_t> pids;
    while (const dirent* e = ::readdir(dir)) {
        if (auto pid = parse_pid(e->d_name)) pids.push_back(*pid);
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::optional<std::uint32_t> last_given_pid() {
    const auto text = read_text_file("/proc/loadavg");
    if (!text) return std::nullopt;
    const auto end = text->find_last_not_of(" \n");
    if (end == std::string::npos) return std::nullopt;
    const auto start = text->find_last_of(' ', end);
    // In "0.10 0.05 0.01 2/345 6789" end is on the 9 and start on the blank before the 6, so end -
    // start is 4 and "6789" is parsed. Without a blank, start is npos and end - start wraps to end
    // + 1, which takes the text from its beginning.
    return parse_pid(text->substr(start == std::string::npos ? 0 : start + 1, end - start).c_str());
}

std::optional<std::uint32_t> pid_limit() {
    const auto text = read_text_file("/proc/sys/kernel/pid_max");
    if (!text) return std::nullopt;
    return parse_pid(text->substr(0, text->find('\n')).c_str());
}

void order_newest_first(std::vector<std::uint32_t>& pids, std::uint32_t given_before, std::uint32_t given_now,
                        std::uint32_t limit) {
    // How far after `given_before` the kernel came to each pid, counting
    // round the wrap; those past `given_now` were given before that.
    const std::uint64_t span = std::max<std::uint64_t>(limit, 1);
    // Adding span before subtracting keeps the unsigned difference from going below zero. A limit
    // of 0 becomes a span of 1, so every distance is 0 and the pids are simply sorted largest
    // first.
    const auto after = [&](std::uint32_t pid) { return (pid + span - given_before % span) % span; };
    const std::uint64_t newest = after(given_now);
    // With limit 100, given_before 90 and given_now 5, the pids 5, 3, 95 and 50 lie 15, 13, 5 and
    // 60 steps after 90. The first three are within 15 steps and rank 115, 113 and 105, while 50
    // keeps its own number as rank. The order is 5, 3, 95, 50.
    const auto rank = [&](std::uint32_t pid) -> std::uint64_t {
        const auto a = after(pid);
        // Adding span lifts a new pid above those ranked by their number, which stays below the
        // limit. Distance 0 is given_before itself, which is not new.
        return a != 0 && a <= newest ? a + span : pid;
    };
    std::sort(pids.begin(), pids.end(), [&](std::uint32_t l, std::uint32_t r) { return rank(l) > rank(r); });
}

void for_each_socket_fd(std::uint32_t pid, const std::function<bool(std::uint32_t, std::uint64_t)>& visit) {
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fd_dir.c_str());
    if (!dir) return;  // gone meanwhile, or not ours to look at
    // Each link read through the open directory: no path looked up afresh.
    const int dir_fd = ::dirfd(dir);
    // closedir also closes dir_fd, so dir_fd must not be closed separately or used after that.
    while (const dirent* e = ::readdir(dir)) {
        const auto fd = parse_pid(e->d_name);
        if (!fd) continue;
        const FdTarget target = fd_target(dir_fd, *fd);
        // Leaves the loop instead of returning, so that the directory is still closed when the
        // visitor has seen enough.
        if (target.socket_inode != 0 && !visit(*fd, target.socket_inode)) break;
    }
    ::closedir(dir);
}

bool holds_socket(std::uint32_t pid, std::uint32_t fd, std::uint64_t inode) {
    const auto link = read_link("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd));
    // An empty optional equals no number, so a descriptor that is now a file or a pipe gives
    // false, even for inode 0.
    return link && socket_inode(*link) == inode;
}

// The caller owns the returned descriptor and has to close it.
int open_fd_dir(std::uint32_t pid) {
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    return ::open(fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool list_fd_numbers(int fd_dir, std::vector<std::uint32_t>& fds) {
    fds.clear();
    // An earlier listing leaves the directory offset at the end; without the rewind a second call
    // would find no entries and report the process as gone.
    if (::lseek(fd_dir, 0, SEEK_SET) != 0) return false;
    // Enough for some hundreds of entries in one call.
    alignas(8) char buf[16384];
    for (;;) {
        const ssize_t n = ::getdents64(fd_dir, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        // Records vary in length, so each step advances by the record's own d_reclen. They are
        // read in place, which is why the buffer is aligned.
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const dirent64*>(buf + at);
            if (const auto fd = parse_pid(e->d_name)) fds.push_back(*fd);
            at += e->d_reclen;
        }
    }
    // An exited process lists no descriptors at all (not even 0-2 stay).
    return !fds.empty();
}

FdTarget fd_target(int fd_dir, std::uint32_t fd) {
    char name[16];
    // The largest number, 4294967295, has 10 digits, so the 15 characters suffice and the
    // conversion's error code needs no check.
    const auto [end, ec] = std::to_chars(name, name + sizeof name - 1, fd);
    *end = '\0';
    // A socket's link is short; anything that fills the buffer is a path.
    char link[48];
    // The longest socket link has 8 + 20 + 1 = 29 characters, so 48 bytes hold it whole.
    const ssize_t n = ::readlinkat(fd_dir, name, link, sizeof link);
    if (n < 0) return {};
    const auto inode = static_cast<std::size_t>(n) < sizeof link
                           ? socket_inode(std::string_view(link, static_cast<std::size_t>(n)))
                           : std::nullopt;
    return {true, inode.value_or(0)};
}

std::optional<std::filesystem::path> process_image(std::uint32_t pid) {
    auto target = read_link("/proc/" + std::to_string(pid) + "/exe");
    if (!target || target->empty()) return std::nullopt;
    constexpr std::string_view deleted = " (deleted)";
    // "/usr/bin/app (deleted)" has 22 characters; taking off the 10 of the mark leaves
    // "/usr/bin/app".
    if (target->size() > deleted.size() && std::string_view(*target).ends_with(deleted))
        target->resize(target->size() - deleted.size());
    return std::filesystem::path(*target);
}

std::optional<ProcessIdentity> process_identity(std::uint32_t pid) {
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
    // The seconds are widened before the multiplication: 1,700,000,000 of them make 1.7e18
    // nanoseconds, which needs 64 bits.
    return ProcessIdentity{static_cast<std::uint64_t>(st.st_ino),
                           static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

std::optional<std::uint64_t> start_time_of_stat(std::string_view stat) {
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // The fields after the name start at field 3 (the state).
    constexpr int kStartTimeField = 22;
    // Each round skips blanks and takes one field, so field 22 is the 20th after the name. A text
    // that ends sooner gives nothing.
    for (int field = 3;; ++field) {
        const auto begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(begin);
        // The last field has no blank after it: find returns npos and min takes what is left.
        const auto end = std::min(rest.find(' '), rest.size());
        if (field == kStartTimeField) {
            std::uint64_t ticks = 0;
            const auto [p, ec] = std::from_chars(rest.data(), rest.data() + end, ticks);
            if (ec != std::errc() || p != rest.data() + end) return std::nullopt;
            return ticks;
        }
        rest.remove_prefix(end);
    }
}

std::optional<std::uint64_t> process_start_time(int fd_dir) {
    // ".." of /proc/<pid>/fd is that process's own directory: a stat read
    // through it fails once the process has gone, whoever has its pid now.
    const int fd = ::openat(fd_dir, "../stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // Twenty-two fields of up to 20 digits stay well below 1024 bytes, so one read reaches the
    // start time and the cut-off tail is not needed.
    char buf[1024];
    ssize_t n = 0;
    do {
        n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    return start_time_of_stat(std::string_view(buf, static_cast<std::size_t>(n)));
}

std::optional<std::string> process_comm(std::uint32_t pid) {
    auto text = read_text_file("/proc/" + std::to_string(pid) + "/comm");
    if (!text) return std::nullopt;
    while (!text->empty() && text->back() == '\n') text->pop_back();
    return text;
}

std::optional<std::uint32_t> process_uid(std::uint32_t pid) {
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(st.st_uid);
}

bool is_loopback_interface(const std::string& name) {
    constexpr std::string_view kArphrdLoopback = "772";
    // The name becomes part of a path, so one that would lead out of the interface's own directory
    // is not looked up and falls to the name comparison, which it fails.
    if (name.find('/') == std::string::npos && name != "." && name != "..") {
        if (auto type = read_text_file("/sys/class/net/" + name + "/type")) {
            std::string_view t(*type);
            while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
            // Once the type can be read the name no longer counts: a device called "lo" with
            // another type is not loopback.
            return t == kArphrdLoopback;
        }
    }
    return name == "lo";
}

}  // namespace corvanta::sniffer::linux_proc
