// The tool that starts the desktop program's elevated copy, played by small
// scripts: its exit status, its absence, and a copy that takes over.
#include "platform/linux/elevation_tool.hpp"

#include <signal.h>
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
