// Visible child processes on Linux: posix_spawnp with the standard streams
// shared and every other descriptor closed in the child (Asio's sockets are
// not close-on-exec). A program started for a requester shares nothing of
// ours: a session of its own without a controlling terminal, the null
// device on its streams, its user's folder and environment.
#include "platform/process_start.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/linux/unique_fd.hpp"

extern char** environ;

namespace corvanta::platform {
namespace {

struct Detachment {
    const std::filesystem::path* dir = nullptr;  // run there, in a session of its own
};

constexpr const char* kNullDevice = "/dev/null";

// The PATH of a program started for another user: the system's folders,
// none of ours.
constexpr const char* kPlainPath = "PATH=/usr/local/bin:/usr/bin:/bin";

base::Result<pid_t> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                          Detachment detach = {}) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    if (detach.dir != nullptr) {
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addchdir_np(&actions, detach.dir->c_str());
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    }
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::string file = program.string();
    std::vector<char*> argv;
    argv.push_back(file.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, file.c_str(), &actions, &attributes, argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return base::Error::from_errno(rc);
    return pid;
}

// The child's exit status (128 + the signal for one a signal ended); 0 when
// it cannot be waited for.
int wait_for(pid_t pid) {
    int status = 0;
    pid_t done = -1;
    while ((done = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (done != pid) return 0;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 0;
}

// Another user as the child takes it on.
struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string name;
    std::string home;
};

base::Result<Account> account_of(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    int rc = 0;
    while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (rc != 0) return base::Error::from_errno(rc);
    if (found == nullptr) return base::Error(fmt::format("未找到用户 ID {} 的账户", uid));
    Account a;
    a.uid = uid;
    a.gid = entry.pw_gid;
    a.name = entry.pw_name;
    a.home = entry.pw_dir;
    int count = 32;
    for (int attempt = 0; attempt < 8; ++attempt) {
        a.groups.resize(std::size_t(count));
        const int want = count;
        if (::getgrouplist(a.name.c_str(), a.gid, a.groups.data(), &count) >= 0) {
            a.groups.resize(std::size_t(count));
            return a;
        }
        if (count <= want) count = want * 2;
    }
    return base::Error(fmt::format("无法读取用户 {} 的用户组", a.name));
}

// The environment of a program started for another user: its own HOME,
// USER and LOGNAME and a plain PATH, nothing of ours.
std::vector<std::string> environment_for(const Account& a) {
    return {"HOME=" + a.home, "USER=" + a.name, "LOGNAME=" + a.name, kPlainPath};
}

// Where a requester's program starts: its user's home, or the root folder
// when the account has none (nobody's is "/nonexistent").
std::string start_folder(const Account& a) {
    std::error_code ec;
    return !a.home.empty() && std::filesystem::is_directory(a.home, ec) ? a.home : std::string("/");
}

// A descriptor numbered 3 or above, so that putting the null device on 0-2
// in the child cannot overwrite it (our own standard streams may be closed).
base::Result<UniqueFd> above_standard_streams(UniqueFd fd) {
    if (fd.get() > 2) return fd;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return base::Error::from_errno(errno);
    return UniqueFd(moved);
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Closes the descriptors from `first` to `last` in the child; one by one up
// to `limit` where the kernel has no close_range.
void close_descriptors(unsigned first, unsigned last, unsigned limit) {
    if (first > last || ::close_range(first, last, 0) == 0) return;
    for (unsigned fd = first; fd <= last && fd < limit; ++fd) ::close(int(fd));
}

// In the child between fork and exec: only calls that are safe there. First
// a session of its own, which leaves it without a controlling terminal:
// otherwise it could open /dev/tty of the terminal we were started from,
// read and write it, and push input into it (TIOCSTI). The rights go in the
// order that leaves none behind: groups while we may still change them,
// then the group, then the user. Then the null device on the standard
// streams and the start folder, so that nothing of ours is shared, and every
// other descriptor closed, also those not marked close-on-exec.
[[noreturn]] void become_and_exec(const Account& a, const char* file, char* const* argv, char* const* envp,
                                  const char* folder, int null_fd, int report_fd, unsigned fd_limit) {
    int failure = 0;
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (::setsid() < 0) {
        failure = errno;
    } else if (::setgroups(a.groups.size(), a.groups.data()) != 0 || ::setgid(a.gid) != 0 ||
               ::setuid(a.uid) != 0 || ::setuid(0) == 0) {
        // setuid(0) succeeding would mean the drop did not hold.
        failure = errno != 0 ? errno : EPERM;
    } else if (::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0 ||
               (::chdir(folder) != 0 && ::chdir("/") != 0)) {
        failure = errno;
    } else {
        // The report pipe stays until exec closes it (it is close-on-exec).
        close_descriptors(3, unsigned(report_fd) - 1, fd_limit);
        close_descriptors(unsigned(report_fd) + 1, ~0u, fd_limit);
        ::execve(file, argv, envp);
        failure = errno;
    }
    (void)!::write(report_fd, &failure, sizeof failure);
    ::_exit(127);
}

// One above the highest descriptor number this process may hold, read
// before fork (getrlimit is not among the calls safe in the child).
unsigned descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1u << 20))
        return 1u << 20;
    return unsigned(limit.rlim_cur);
}

base::Result<pid_t> spawn_as(const Account& a, const std::filesystem::path& program,
                             const std::vector<std::string>& args) {
    std::string file = program.string();
    std::vector<std::string> argv_texts{file};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    auto argv = pointers_to(argv_texts);
    auto env_texts = environment_for(a);
    auto envp = pointers_to(env_texts);
    const std::string folder = start_folder(a);

    const int null_raw = ::open(kNullDevice, O_RDWR | O_CLOEXEC);
    if (null_raw < 0) return base::Error::from_errno(errno);
    CV_TRY_ASSIGN(UniqueFd null_fd, above_standard_streams(UniqueFd(null_raw)));
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return base::Error::from_errno(errno);
    UniqueFd read_end(p[0]);
    CV_TRY_ASSIGN(UniqueFd write_end, above_standard_streams(UniqueFd(p[1])));
    const unsigned fd_limit = descriptor_limit();
    const pid_t pid = ::fork();
    if (pid < 0) return base::Error::from_errno(errno);
    if (pid == 0)
        become_and_exec(a, file.c_str(), argv.data(), envp.data(), folder.c_str(), null_fd.get(), write_end.get(),
                        fd_limit);
    write_end.reset();
    // The write end closes on exec: nothing to read means the program runs.
    int failure = 0;
    ssize_t got;
    while ((got = ::read(read_end.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    if (got == ssize_t(sizeof failure)) {
        wait_for(pid);
        return base::Error::from_errno(failure);
    }
    return pid;
}

// Our own user's program for a requester: our environment (the user's
// own), but a session of its own (no controlling terminal), the null device
// on its standard streams and the user's home as its folder; bare names are
// searched in PATH as start_detached does.
base::Result<pid_t> spawn_for_own_user(const Account& a, const std::filesystem::path& program,
                                       const std::vector<std::string>& args) {
    const std::string folder = start_folder(a);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, kNullDevice, O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, kNullDevice, O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, kNullDevice, O_WRONLY, 0);
    ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::string file = program.string();
    std::vector<std::string> argv_texts{file};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    auto argv = pointers_to(argv_texts);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, file.c_str(), &actions, &attributes, argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return base::Error::from_errno(rc);
    return pid;
}

}  // namespace

std::optional<std::filesystem::path> home_of_other_user(const Requester& who) {
    if (!who.uid || *who.uid == ::geteuid()) return std::nullopt;
    auto account = account_of(*who.uid);
    if (!account) return std::nullopt;
    return std::filesystem::path(account->home);
}

base::Result<std::uint32_t> start_detached_for(const Requester& who, const std::filesystem::path& program,
                                               const std::vector<std::string>& args) {
    if (!who.uid) return base::Error("无法确定发起请求的用户");
    CV_TRY_ASSIGN(auto account, account_of(*who.uid));
    CV_TRY_ASSIGN(pid_t child,
                  *who.uid == ::geteuid() ? spawn_for_own_user(account, program, args) : spawn_as(account, program, args));
    std::thread([child] { wait_for(child); }).detach();
    return static_cast<std::uint32_t>(child);
}

base::Result<std::uint32_t> start_detached(const std::filesystem::path& program,
                                           const std::vector<std::string>& args) {
    auto pid = spawn(program, args);
    if (!pid) return std::move(pid).error();
    pid_t child = *pid;
    std::thread([child] { wait_for(child); }).detach();
    return static_cast<std::uint32_t>(child);
}

base::Result<std::uint32_t> start_hidden_detached(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  const std::filesystem::path& dir) {
    auto pid = spawn(program, args, {&dir});
    if (!pid) return std::move(pid).error();
    pid_t child = *pid;
    std::thread([child] { wait_for(child); }).detach();
    return static_cast<std::uint32_t>(child);
}

base::Result<int> start_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args) {
    auto pid = spawn(program, args);
    if (!pid) return std::move(pid).error();
    return wait_for(*pid);
}

}  // namespace corvanta::platform
