/*
 * Lets one process per user and name be the running instance and lets later starts wake it. The
 * claim prepares a private folder, takes an flock on the lock file and only then opens the
 * activation socket, so whoever holds the lock may replace a stale socket. The listening
 * descriptor is shared through listener_fd with the event loop, and a second start connects to the
 * socket and sends one word. The kernel drops the lock when the process ends, so a crash leaves no
 * claim behind.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/desktop/desktop_process.hpp"
#include "platform/environment.hpp"
#include "platform/linux/desktop/instance_files.hpp"

namespace corvanta::platform::desktop {
namespace {

// Sent without the terminating zero, hence the "sizeof kActivate - 1" below.
constexpr char kActivate[] = "activate\n";

// The one instance's activation socket, for the window loop to watch: there is
// one per process, as the instance claim is.
std::atomic<int> listener_fd{-1};

// lstat does not follow links, so a link to a folder gives false.
bool is_real_directory(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder exists, is a real folder (no link), belongs to the user and is
// closed to everyone else; made so when we create it.
bool prepare_folder(const InstanceFiles& files) {
    // An existing folder is no error, but it still has to pass the checks below.
    if (::mkdir(files.folder.c_str(), 0700) == 0) {
        if (::geteuid() == 0 && files.uid != 0) give_to_invoking_user(files.folder);
    } else if (errno != EEXIST) {
        return false;
    }
    struct stat st {};
    if (::lstat(files.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // The effective user is accepted too, since a folder made as root stays root's if handing it
    // over fails.
    if (st.st_uid != files.uid && st.st_uid != ::geteuid()) return false;
    // Any bit for group or others counts: 0755 & 077 is 055, so the mode is set to 0700, while
    // 0700 passes unchanged.
    return (st.st_mode & 077) == 0 || ::chmod(files.folder.c_str(), 0700) == 0;
}

bool socket_address(const std::filesystem::path& path, sockaddr_un& addr) {
    const std::string text = path.string();
    // The terminating zero must fit as well: with the 108 bytes Linux has for sun_path, 107
    // characters is the longest path.
    if (text.size() >= sizeof addr.sun_path) return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// Gives -1 on failure. The claim then still holds, but later starts cannot wake this instance.
int listen_for_activation(const InstanceFiles& files) {
    sockaddr_un addr{};
    if (!socket_address(files.socket, addr)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    ::unlink(files.socket.c_str());  // left by an instance that did not end cleanly; we hold the lock
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    give_to_invoking_user(files.socket);
    return fd;
}

// Holds the claim for as long as it lives. The socket is removed before the lock is released; the
// other way round, a new instance could already have bound its socket and would lose it.
class LockGuard final : public InstanceGuard {
public:
    LockGuard(int lock_fd, int socket_fd, std::filesystem::path socket_path)
        : lock_fd_(lock_fd), socket_fd_(socket_fd), socket_path_(std::move(socket_path)) {
        listener_fd.store(socket_fd_);
    }
    ~LockGuard() override {
        if (socket_fd_ >= 0) {
            listener_fd.store(-1);
            ::close(socket_fd_);
            ::unlink(socket_path_.c_str());
        }
        ::close(lock_fd_);  // releases the lock
    }

private:
    int lock_fd_;
    int socket_fd_;
    std::filesystem::path socket_path_;
};

}  // namespace

std::optional<uid_t> pkexec_uid() {
    auto text = environment_variable("PKEXEC_UID");
    if (!text || text->empty()) return std::nullopt;
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // The whole text must be a number, so "12ab" is refused. So is 4294967295, which as a uid_t is
    // -1, the value chown takes as "leave unchanged".
    if (ec != std::errc() || end != text->data() + text->size() || value > 0xfffffffeUL) return std::nullopt;
    return static_cast<uid_t>(value);
}

InstanceFiles instance_files(const std::string& name) {
    InstanceFiles files;
    files.uid = pkexec_uid().value_or(::getuid());
    const std::string uid = std::to_string(files.uid);
    const std::filesystem::path runtime = "/run/user/" + uid;
    files.folder = is_real_directory(runtime) ? runtime / "corvanta" : std::filesystem::path("/tmp/corvanta-" + uid);
    files.lock = files.folder / (name + ".lock");
    files.socket = files.folder / (name + ".sock");
    return files;
}

int activation_listener() { return listener_fd.load(); }

bool lock_held_elsewhere(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    // Lines read "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF", the
    // device in hexadecimal major:minor, then the inode.
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string id, kind, mode, access, pid, where;
        if (!(fields >> id >> kind)) continue;
        if (kind == "->") {  // a waiter, listed under the holder
            if (!(fields >> kind)) continue;
        }
        // The kind is compared after the arrow is skipped, so a waiter's line is read like a
        // holder's.
        if (kind != "FLOCK" || !(fields >> mode >> access >> pid >> where)) continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
        // Inode numbers are unique only within one file system, so the device has to match too.
        if (inode == st.st_ino && major == ::major(st.st_dev) && minor == ::minor(st.st_dev)) return true;
    }
    return false;
}

InstanceClaim claim_single_instance(const std::string& name) {
    const InstanceFiles files = instance_files(name);
    if (!prepare_folder(files)) return {};
    // O_CLOEXEC matters for the lock: an flock belongs to the open file, and a child that
    // inherited it would keep the lock after we end.
    const int fd = ::open(files.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return {};
    give_to_invoking_user(files.lock);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved because close may change errno. Only EWOULDBLOCK means that another holder exists;
        // other failures give the default claim.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return {InstanceClaim::Outcome::already_running, nullptr};
        return {};
    }
    const int socket_fd = listen_for_activation(files);
    return {InstanceClaim::Outcome::primary, std::make_unique<LockGuard>(fd, socket_fd, files.socket)};
}

void activate_running_instance(const std::string& name, const std::string&) {
    const InstanceFiles files = instance_files(name);
    sockaddr_un addr{};
    if (!socket_address(files.socket, addr)) return;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // If nobody listens, connect fails and the call ends without a report.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        (void)!::send(fd, kActivate, sizeof kActivate - 1, MSG_NOSIGNAL);
    }
    ::close(fd);
}

}  // namespace corvanta::platform::desktop
