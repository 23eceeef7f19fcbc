// The tool that starts the desktop program's elevated copy, played by small
// scripts: its exit status, its absence, and a copy that takes over.
#include "platform/linux/elevation_tool.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::platform::desktop {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;

// A stand-in for pkexec in its own folder, which becomes the whole PATH.
struct ToolFolder {
    TempFolder dir;
    void tool(const std::string& script) const {
        const auto path = dir.write("pkexec", "#!/bin/sh\n" + script + "\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    std::string path() const { return dir.path().string(); }
};

const base::Command kPkexec{"pkexec", {"env", "--chdir=/", "/opt/corvanta/corvanta-gui"}};

TEST(ElevationTool, NoPkexecInPathAsksNothing) {
    const ToolFolder empty;
    const ScopedEnv path("PATH", empty.path());
    int asked = 0;
    EXPECT_EQ(run_elevation_tool(kPkexec, [&] { return ++asked > 0; }), RelaunchOutcome::tool_missing);
    EXPECT_EQ(asked, 0);
}

// Only an executable file counts: a file that cannot be run, or a folder of
// PATH that may not be searched (a user who kept root's PATH), is no tool,
// and nothing is asked of the user.
TEST(ElevationTool, NoExecutablePkexecAsksNothing) {
    const ToolFolder unrunnable;
    const auto file = unrunnable.dir.write("pkexec", "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const ToolFolder empty;
    const ScopedEnv path("PATH", unrunnable.path() + ":" + empty.path());
    EXPECT_EQ(run_elevation_tool(kPkexec, [] { return true; }), RelaunchOutcome::tool_missing);

    if (::geteuid() != 0) GTEST_SKIP() << "a folder that another user may not search needs root to make";
    const ToolFolder private_folder;
    private_folder.tool("exit 0");
    ::chmod(private_folder.path().c_str(), 0700);
    const ScopedEnv private_path("PATH", private_folder.path() + ":" + empty.path());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool ok = ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0 &&
                        run_elevation_tool(kPkexec, [] { return true; }) == RelaunchOutcome::tool_missing;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "as nobody, behind a folder it may not search";
}

TEST(ElevationTool, ExitStatusOfTheTool) {
    struct Case {
        const char* script;
        RelaunchOutcome want;
    } cases[] = {
        {"exit 126", RelaunchOutcome::failed},  // authentication refused or dismissed
        {"exit 127", RelaunchOutcome::failed},  // the program not run
        {"kill -KILL $$", RelaunchOutcome::failed},
        {"exit 0", RelaunchOutcome::started},
        {"exit 1", RelaunchOutcome::started},  // the copy ran and ended so
    };
    for (const auto& c : cases) {
        const ToolFolder folder;
        folder.tool(c.script);
        const ScopedEnv path("PATH", folder.path() + ":/usr/bin:/bin");
        EXPECT_EQ(run_elevation_tool(kPkexec, [] { return false; }), c.want) << c.script;
    }
}

// pkexec stays until the copy ends; the wait ends once the copy has taken
// over (here: once the tool has written its pid).
TEST(ElevationTool, ACopyThatTookOverEndsTheWait) {
    const ToolFolder folder;
    const auto pid_file = folder.dir.path() / "pid";
    folder.tool("echo $$ > '" + pid_file.string() + ".new' && mv '" + pid_file.string() + ".new' '" +
                pid_file.string() + "'\nexec sleep 60");
    const ScopedEnv path("PATH", folder.path() + ":/usr/bin:/bin");
    EXPECT_EQ(run_elevation_tool(kPkexec, [&] { return std::filesystem::exists(pid_file); }),
              RelaunchOutcome::started);
    const std::string pid = testing::read_file(pid_file);
    ASSERT_FALSE(pid.empty());
    const pid_t tool = std::stoi(pid);
    EXPECT_EQ(::kill(tool, SIGKILL), 0);
    EXPECT_EQ(::waitpid(tool, nullptr, 0), tool);
}

}  // namespace
}  // namespace corvanta::platform::desktop
