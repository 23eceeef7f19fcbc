// A program started on behalf of another process takes that process's user:
// its id, groups and home, never ours. Starting as another user needs root.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/unique_fd.hpp"
#include "platform/process_start.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kNobody = 65534;

std::string expected_record(std::uint32_t uid) {
    const passwd* pw = ::getpwuid(uid);
    if (pw == nullptr) return {};
    std::vector<gid_t> groups(64);
    int count = int(groups.size());
    ::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count);
    std::string all;
    for (int i = 0; i < count; ++i) all += (all.empty() ? "" : " ") + std::to_string(groups[std::size_t(i)]);
    return std::to_string(uid) + "\n" + std::to_string(pw->pw_gid) + "\n" + all + "\n" + pw->pw_dir + "\n" +
           pw->pw_name + "\n";
}

TEST(StartDetachedFor, AnotherUsersProgramRunsAsThatUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another user";
    if (::getpwuid(kNobody) == nullptr) GTEST_SKIP() << "no user 65534 here";
    testing::TempFolder dir;
    fs::permissions(dir.path(), fs::perms(0777));
    const fs::path script = dir.write("record.sh",
                                      "#!/bin/sh\n"
                                      "{ id -u; id -g; id -G | tr -s ' ' ' ' | sed 's/ $//'; echo \"$HOME\"; echo \"$USER\"; }"
                                      " > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n");
    fs::permissions(script, fs::perms(0755));
    const fs::path record = dir.path() / "record";

    Requester nobody;
    nobody.uid = kNobody;
    auto pid = start_detached_for(nobody, script, {record.string()});
    ASSERT_TRUE(pid) << pid.error().report();
    for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(dir.read("record"), expected_record(kNobody));
    EXPECT_EQ(home_of_other_user(nobody), fs::path(::getpwuid(kNobody)->pw_dir));

    // A program the user may not run, or that is not there: the system's
    // error, reported before anything runs.
    auto missing = start_detached_for(nobody, dir.path() / "missing", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

// What a program started for a requester sees of us: nothing. Its standard
// streams are the null device (what it prints never reaches our log), it
// starts in its user's home (the root folder when there is none), and
// another user's program gets only HOME, USER, LOGNAME and a plain PATH;
// our own user's keeps our environment, which is that user's.
TEST(StartDetachedFor, TheProgramGetsTheNullDeviceItsHomeAndItsUsersEnvironment) {
    testing::TempFolder dir;
    fs::permissions(dir.path(), fs::perms(0777));
    const fs::path script = dir.write("record.sh",
                                      "#!/bin/sh\n"
                                      "echo 'INFO forged line'; echo 'ERROR forged line' >&2\n"
                                      "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                                      "{ echo \"$streams\"; pwd; env | grep -v '^PWD=' | sort; }"
                                      " > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n");
    fs::permissions(script, fs::perms(0755));
    const testing::ScopedEnv ours("CORVANTA_TEST_SERVICE_ONLY", "kept-for-our-own-user");
    const auto home_of = [](std::uint32_t uid) -> std::string {
        const passwd* pw = ::getpwuid(uid);
        std::error_code ec;
        return pw != nullptr && fs::is_directory(pw->pw_dir, ec) ? pw->pw_dir : "/";
    };
    struct Case {
        const char* what;
        std::uint32_t uid;
    };
    std::vector<Case> cases = {{"our own user", ::geteuid()}};
    if (::geteuid() == 0 && ::getpwuid(kNobody) != nullptr) cases.push_back({"another user", kNobody});
    for (const auto& c : cases) {
        const fs::path record = dir.path() / (std::string("record-") + std::to_string(c.uid));
        Requester who;
        who.uid = c.uid;
        auto pid = start_detached_for(who, script, {record.string()});
        ASSERT_TRUE(pid) << pid.error().report();
        for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::string seen = dir.read(record.filename().string());
        const std::string streams_and_folder = "/dev/null\n/dev/null\n/dev/null\n" + home_of(c.uid) + "\n";
        EXPECT_EQ(seen.substr(0, std::min(seen.size(), streams_and_folder.size())), streams_and_folder) << c.what;
        if (c.uid == ::geteuid()) {
            EXPECT_NE(seen.find("CORVANTA_TEST_SERVICE_ONLY=kept-for-our-own-user\n"), std::string::npos) << seen;
        } else {
            const passwd* pw = ::getpwuid(c.uid);
            EXPECT_EQ(seen, streams_and_folder + "HOME=" + pw->pw_dir + "\nLOGNAME=" + pw->pw_name +
                                "\nPATH=/usr/local/bin:/usr/bin:/bin\nUSER=" + pw->pw_name + "\n")
                << c.what;
        }
    }
}

// Process group, session and controlling terminal (0: none) of `pid`, from
// /proc/<pid>/stat.
struct SessionOf {
    long group = -1, session = -1, terminal = -1;
};
SessionOf session_of(std::uint32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // After the name: state, parent, group, session, terminal.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string state;
    long parent = 0;
    SessionOf s;
    fields >> state >> parent >> s.group >> s.session >> s.terminal;
    return s;
}

std::set<int> descriptors_of(std::uint32_t pid) {
    std::set<int> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        out.insert(std::stoi(e.path().filename().string()));
    return out;
}

// The descriptors `pid` holds once it has loaded: right after exec the
// dynamic loader briefly holds its cache and libraries open, so a set beyond
// the three streams is looked at again (a leaked one stays for good).
std::set<int> loaded_descriptors_of(std::uint32_t pid) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::set<int> now = descriptors_of(pid);
    while (now != std::set<int>{0, 1, 2} && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        now = descriptors_of(pid);
    }
    return now;
}

// A started program reaches nothing of ours but the null device on its three
// streams: it leads a session of its own, so it has no controlling terminal
// (the terminal the service was started from cannot be opened through
// /dev/tty, read, written or fed input), and holds no other descriptor, not
// even one we left without close-on-exec.
TEST(StartDetachedFor, TheProgramLeadsASessionOfItsOwnAndHoldsOnlyItsStreams) {
    const UniqueFd left_open(::open("/dev/null", O_RDONLY));  // no O_CLOEXEC
    ASSERT_TRUE(left_open);
    std::vector<std::uint32_t> users = {::geteuid()};
    if (::geteuid() == 0 && ::getpwuid(kNobody) != nullptr) users.push_back(kNobody);
    for (const std::uint32_t uid : users) {
        Requester who;
        who.uid = uid;
        // Returned once the program runs: after exec, not between fork and exec.
        auto pid = start_detached_for(who, "/bin/sleep", {"30"});
        ASSERT_TRUE(pid) << pid.error().report();
        const SessionOf s = session_of(*pid);
        EXPECT_EQ(s.session, long(*pid)) << "uid " << uid;
        EXPECT_EQ(s.group, long(*pid)) << "uid " << uid;
        EXPECT_EQ(s.terminal, 0) << "uid " << uid;
        EXPECT_EQ(loaded_descriptors_of(*pid), (std::set<int>{0, 1, 2})) << "uid " << uid;
        ::kill(pid_t(*pid), SIGKILL);  // collected by the start's own waiter
    }
}

TEST(StartDetachedFor, AnUnidentifiedRequesterStartsNothing) {
    EXPECT_EQ(start_detached_for(Requester{}, "/bin/true", {}).error().message(), "无法确定发起请求的用户");
    Requester stranger;
    stranger.uid = 3999999999u;  // no such account
    EXPECT_EQ(start_detached_for(stranger, "/bin/true", {}).error().message(), "未找到用户 ID 3999999999 的账户");
    Requester self;
    self.uid = ::geteuid();
    EXPECT_EQ(home_of_other_user(self), std::nullopt);
    EXPECT_TRUE(start_detached_for(self, "/bin/true", {}));
}

}  // namespace
}  // namespace corvanta::platform
