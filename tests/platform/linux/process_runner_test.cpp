/*
 * Runs real shell tools through the process runner and the detached start, and checks what comes
 * back or what the children leave behind. The runner's tests look at the returned output, exit
 * code or error. The detached start returns only a pid, so its child writes files into a
 * ScratchFolder, which the test polls. Processes that must have been killed are followed through
 * /proc.
 */
#include "platform/process_runner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/unique_fd.hpp"
#include "platform/process_start.hpp"

namespace corvanta::platform {
namespace {

TEST(ProcessRunner, CollectsOutputAndExitCode) {
    auto runner = make_process_runner();
    auto out = runner->run({"sh", {"-c", "echo out; echo err >&2; exit 3"}});
    ASSERT_TRUE(out) << out.error().debug();
    EXPECT_EQ(out->exit_code, 3);
    EXPECT_EQ(out->stdout_text, "out\n");
    EXPECT_EQ(out->stderr_text, "err\n");
}

TEST(ProcessRunner, ArgumentsArePassedWithoutAShell) {
    // printf repeats its format for each argument, so the bars mark where each one ended: "a b"
    // stays whole, and $HOME and * arrive unexpanded.
    auto out = make_process_runner()->run({"printf", {"%s|", "a b", "$HOME", "*"}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_text, "a b|$HOME|*|");
}

TEST(ProcessRunner, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Each block is larger than a pipe's usual 64 KiB buffer. A reader that drained one stream to
    // its end before the other would leave the shell blocked on the full one, and neither would
    // finish.
    auto out = make_process_runner()->run(
        {"sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero"}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_text.size(), 600000u);
    EXPECT_EQ(out->stderr_text.size(), 300000u);
}

TEST(ProcessRunner, MissingProgramIsAStartFailure) {
    auto out = make_process_runner()->run({"corvanta-no-such-program", {}});
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().message().find("os error 2"), std::string::npos) << out.error().message();
}

TEST(ProcessRunner, SignalEndIsMinusOne) {
    // The shell kills itself, $$ being its own pid. Death by a signal is still a result, with -1
    // as exit code, and not an error.
    auto out = make_process_runner()->run({"sh", {"-c", "kill -9 $$"}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, -1);
}

TEST(ProcessRunner, ChildInheritsNoDescriptorOfOurs) {
    // A descriptor without close-on-exec, as Asio leaves its sockets.
    UniqueFd fd(::open("/dev/null", O_RDONLY));
    // Below 3 the descriptor would pass for one of the child's own streams, and the listing would
    // prove nothing.
    ASSERT_GE(fd.get(), 3);
    auto out = make_process_runner()->run({"sh", {"-c", "ls /proc/$$/fd"}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_text, "0\n1\n2\n");
}

// A folder of its own under the system's temporary folder, removed at the end.
struct ScratchFolder {
    ScratchFolder() {
        // mkdtemp fills in the X's in place and returns the same buffer, so it needs a writable
        // string, which path then copies.
        std::string pattern = (std::filesystem::temp_directory_path() / "cv-runner-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~ScratchFolder() {
        // With an error code remove_all reports a failure there and does not throw out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string read(const char* name) const {
        std::ifstream in(path / name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Waits (bounded) until the file exists with a complete last line.
    bool wait_for(const char* name) const {
        // 500 rounds of 10 ms, about five seconds. A file that does not exist yet reads as empty
        // and counts as not ready.
        for (int i = 0; i < 500; ++i) {
            std::string text = read(name);
            if (!text.empty() && text.back() == '\n') return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::filesystem::path path;
};

// Gone, or a zombie that only waits for its parent (init) to reap it.
bool ended(const std::string& pid) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string text;
        if (!std::getline(stat, text)) return true;
        // The name in parentheses may itself contain ")", so the last one is taken. The state
        // follows it: "123 (sleep) Z" is a zombie.
        auto close = text.rfind(')');
        if (close != std::string::npos && text.compare(close, 3, ") Z") == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(ProcessRunner, RunPastItsTimeLimitIsAnErrorAndEndsEverythingItStarted) {
    ScratchFolder dir;
    // Both pids are written before the final sleep, the background one first, so the file is there
    // when the limit strikes. The background sleep shows that the kill reaches further than the
    // shell itself.
    const std::string script = "sleep 30 & echo $! > '" + (dir.path / "pids").string() + "'; echo $$ >> '" +
                               (dir.path / "pids").string() + "'; sleep 30";
    auto out = make_process_runner(std::chrono::seconds(1))->run({"sh", {"-c", script}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "sh did not end within 1000 ms and was killed");
    std::istringstream pids(dir.read("pids"));
    std::string background, shell;
    ASSERT_TRUE(pids >> background >> shell);
    EXPECT_TRUE(ended(background));
    EXPECT_TRUE(ended(shell));
}

TEST(ProcessRunner, OutputClosedEarlyStillWaitsForTheEndWithinTheLimit) {
    // With both outputs closed the runner sees their end at once while the shell lives on. The end
    // of output must not be taken for the end of the process: the first run still hits its limit,
    // the second still yields exit code 4.
    auto out = make_process_runner(std::chrono::seconds(1))->run({"sh", {"-c", "exec >&- 2>&-; sleep 30"}});
    ASSERT_FALSE(out);
    auto quick = make_process_runner(std::chrono::seconds(5))->run({"sh", {"-c", "exec >&- 2>&-; exit 4"}});
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->exit_code, 4);
}

TEST(HiddenDetachedStart, RunsInItsFolderInASessionOfItsOwnHoldingNothingOfOurs) {
    ScratchFolder dir;
    UniqueFd fd(::open("/dev/null", O_RDONLY));  // without close-on-exec, as Asio's listener
    ASSERT_GE(fd.get(), 3);
    // The report is built as r.tmp and renamed last, so once it exists it is complete, and fds was
    // finished before it. Field 6 of stat is the session id.
    auto pid = start_hidden_detached("/bin/sh",
                                     {"-c",
                                      "ls /proc/$$/fd | cat > fds; readlink /proc/$$/fd/0 > r.tmp; pwd >> r.tmp; "
                                      "cut -d' ' -f6 /proc/$$/stat >> r.tmp; echo $$ >> r.tmp; mv r.tmp report"},
                                     dir.path);
    ASSERT_TRUE(pid) << pid.error().debug();
    ASSERT_TRUE(dir.wait_for("report"));
    std::istringstream report(dir.read("report"));
    std::string stdin_target, folder, session, own_pid;
    report >> stdin_target >> folder >> session >> own_pid;
    EXPECT_EQ(dir.read("fds"), "0\n1\n2\n");
    EXPECT_EQ(stdin_target, "/dev/null");
    EXPECT_EQ(std::filesystem::path(folder), std::filesystem::canonical(dir.path));
    // A session's id is the pid of its leader, so equal numbers mean that the program leads its
    // own.
    EXPECT_EQ(session, own_pid);
    // The pid handed back is the program's own, not that of a process in between.
    EXPECT_EQ(own_pid, std::to_string(*pid));
}

TEST(HiddenDetachedStart, MissingProgramOrFolderIsAnError) {
    ScratchFolder dir;
    EXPECT_FALSE(start_hidden_detached("corvanta-no-such-program", {}, dir.path));
    // /bin/sh exists, so only the missing folder can make this start fail.
    EXPECT_FALSE(start_hidden_detached("/bin/sh", {"-c", "true"}, dir.path / "missing"));
}

}  // namespace
}  // namespace corvanta::platform
