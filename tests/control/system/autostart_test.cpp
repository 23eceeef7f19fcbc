// Autostart: which program is registered, what the tools and files say
// about it, and the Linux autostart entry.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "control/system/autostart.hpp"
#include "fakes/recording_command_runner.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::control {
namespace {

namespace fs = std::filesystem;
using platform::HostSystem;

// The first rule that applies decides: the desktop program in the working directory, our own path
// if it is that program, then a file beside us or in the folders above, and last our own path.
// Where our path is unknown, the working directory's file is named although it does not exist.
TEST(AutostartTarget, FirstRuleThatApplies) {
    struct Case {
        const char* name;
        HostSystem system;
        std::vector<const char*> files;  // relative to the folder
        const char* work_dir;
        const char* exe;  // "" = unknown
        const char* expected;
    } cases[] = {
        {"working directory wins", HostSystem::Linux, {"work/corvanta-gui", "bin/corvanta-gui"}, "work", "bin/corvanta",
         "work/corvanta-gui"},
        {"own path unknown", HostSystem::Linux, {}, "work", "", "work/corvanta-gui"},
        {"we are the desktop program", HostSystem::Linux, {}, "work", "app/corvanta-gui", "app/corvanta-gui"},
        {"beside us", HostSystem::Linux, {"a/b/bin/corvanta-gui", "corvanta-gui"}, "work", "a/b/bin/corvanta",
         "a/b/bin/corvanta-gui"},
        {"two folders above", HostSystem::Linux, {"a/corvanta-gui"}, "work", "a/b/bin/corvanta", "a/corvanta-gui"},
        {"none: our own path", HostSystem::Linux, {}, "work", "a/b/bin/corvanta", "a/b/bin/corvanta"},
        {"windows name", HostSystem::Windows, {"bin/corvanta-gui.exe", "bin/corvanta-gui"}, "work", "bin/corvanta.exe",
         "bin/corvanta-gui.exe"},
        {"name compared exactly", HostSystem::Windows, {}, "work", "bin/Corvanta-GUI.exe", "bin/Corvanta-GUI.exe"},
    };
    for (const auto& c : cases) {
        // A folder per case, so that no file of an earlier case is found. Existence alone matters,
        // hence the one-letter contents.
        testing::TempFolder dir;
        for (const char* f : c.files) dir.write(f, "x");
        AutostartHost host;
        host.system = c.system;
        host.work_dir = dir.path() / c.work_dir;
        // An empty text leaves the executable unset, which is how a host says that it does not
        // know its own path.
        if (*c.exe) host.executable = dir.path() / c.exe;
        EXPECT_EQ(find_autostart_target(host), dir.path() / c.expected) << c.name;
    }
}

// Returned as a Result so that one table column can hold both the exit code and output of a tool
// and the error of a tool that did not start.
base::Result<base::CommandOutput> answer(int code, std::string out) {
    return base::CommandOutput{code, std::move(out), ""};
}

// The run value and the task are asked separately and combined. Exit code 0 is enough for the
// task, whose output may be empty, but the run value must also show its name in the output. In
// these cases only a run value makes minimized false: its command is searched for --tray or
// --minimized, and without a run value the answer is true.
TEST(AutostartStatus, WindowsFromTheToolsOutputs) {
    const std::string run_value =
        "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\r\n    Corvanta    REG_SZ    ";
    struct Case {
        const char* name;
        base::Result<base::CommandOutput> reg, task;
        AutostartStatus expected;
    } cases[] = {
        {"neither", answer(1, ""), answer(1, ""), {false, true, "none", ""}},
        {"task only", answer(1, ""), answer(0, "CorvantaAutoStart  Ready"), {true, true, "task_scheduler", ""}},
        {"run value, tray", answer(0, run_value + "\"C:\\c.exe\" --tray"), answer(1, ""), {true, true, "registry", ""}},
        {"run value, plain", answer(0, run_value + "\"C:\\c.exe\""), answer(1, ""), {true, false, "registry", ""}},
        {"both", answer(0, run_value + "\"C:\\c.exe\" --minimized"), answer(0, ""),
         {true, true, "hybrid (task_scheduler + registry)", ""}},
        {"value name missing", answer(0, "nothing here"), answer(1, ""), {false, true, "none", ""}},
        {"reg cannot start", base::Error("not found"), base::Error("not found"), {false, true, "none", ""}},
    };
    for (auto& c : cases) {
        testing::RecordingCommandRunner runner;
        runner.respond_with([&](const base::Command& command) {
            return command.program == "reg" ? c.reg : c.task;
        });
        AutostartHost host;
        host.system = HostSystem::Windows;
        host.work_dir = "C:\\work";
        host.executable = fs::path("C:\\app\\corvanta.exe");
        host.store = std::make_shared<platform::RunValueAutostart>(runner);
        AutostartStatus status = query_autostart_status(host);
        // The target has a test of its own; with it cleared, the table can compare whole statuses.
        status.target_exe.clear();
        EXPECT_EQ(status, c.expected) << c.name;
    }
}

TEST(SetAutostart, WindowsWritesBothAndReadsBack) {
    testing::LogCapture log;
    testing::RecordingCommandRunner runner;
    // The add cannot start and whatever else is run exits with 1, so neither way of starting takes
    // hold.
    runner.respond_with([](const base::Command& command) -> base::Result<base::CommandOutput> {
        if (command.args[0] == "add") return base::Error("Access is denied. (os error 5)");
        return base::CommandOutput{1, "", ""};
    });
    AutostartHost host;
    host.system = HostSystem::Windows;
    host.executable = fs::path("C:\\app\\corvanta-gui.exe");
    host.store = std::make_shared<platform::RunValueAutostart>(runner);
    auto status = set_autostart(host, true, false);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().one_line(), "开机自启未能开启: Access is denied. (os error 5)");
    auto commands = runner.commands();
    // A failed registry write does not stop the task from being tried, and the size shows that no
    // status is queried once both have failed.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].args.back(), "/f");
    EXPECT_EQ(commands[1].program, "schtasks");
    EXPECT_TRUE(log.contains("corvanta_core::autostart", spdlog::level::warn,
                             "写入注册表自启项失败: Access is denied. (os error 5)"));
}

// Two layers apply in turn. Quoting puts a backslash before a double quote, dollar, backquote or
// backslash, and the string escape of the entry file then doubles each backslash. So a double
// quote ends up behind two backslashes, and a single backslash becomes four. A percent sign is
// doubled because field codes start with one, and a line break turns into a backslash and an n,
// which keeps the value on one line.
TEST(DesktopEntry, ExecQuotedByTheDesktopEntryRules) {
    struct Case {
        const char* target;
        bool minimized;
        const char* exec;
    } cases[] = {
        {"/opt/corvanta/corvanta-gui", true, "\"/opt/corvanta/corvanta-gui\" --minimized"},
        {"/opt/my apps/corvanta-gui", false, "\"/opt/my apps/corvanta-gui\""},
        {"/opt/a\"b$c`d\\e/gui", false, "\"/opt/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e/gui\""},
        {"/opt/100%/gui", false, "\"/opt/100%%/gui\""},
        {"/opt/line\nbreak", false, "\"/opt/line\\nbreak\""},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::desktop_exec_value(c.target, c.minimized), c.exec) << c.target;
    EXPECT_EQ(platform::desktop_entry_text("/opt/corvanta-gui", true),
              "[Desktop Entry]\nType=Application\nName=Corvanta\nExec=\"/opt/corvanta-gui\" --minimized\n"
              "X-GNOME-Autostart-enabled=true\n");
}

// The steps share one entry file and depend on their order. No corvanta-gui exists here, so the
// target is our own path. Switched off, the status reports minimized as true; switched on, it is
// read back from the file.
TEST(SetAutostart, LinuxEntryFileOnAndOff) {
    testing::TempFolder dir;
    AutostartHost host;
    host.system = HostSystem::Linux;
    host.work_dir = dir.path();
    host.executable = dir.path() / "bin" / "corvanta";
    // Neither folder exists yet, so switching on has to create them.
    const fs::path desktop_file = dir.path() / "config" / "autostart" / "corvanta.desktop";
    host.store = std::make_shared<platform::DesktopFileAutostart>(desktop_file);
    const std::string target = (dir.path() / "bin" / "corvanta").string();

    EXPECT_EQ(query_autostart_status(host), (AutostartStatus{false, true, "none", target}));
    EXPECT_EQ(set_autostart(host, true, false).value(), (AutostartStatus{true, false, "registry", target}));
    EXPECT_EQ(dir.read("config/autostart/corvanta.desktop"), platform::desktop_entry_text(target, false));
    EXPECT_EQ(set_autostart(host, true, true).value(), (AutostartStatus{true, true, "registry", target}));
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next query reads it. It holds --tray alone, which must count as minimized too.
    std::ofstream(desktop_file) << "Exec=x --tray\n";
    EXPECT_TRUE(query_autostart_status(host).minimized);
    EXPECT_EQ(set_autostart(host, false, true).value(), (AutostartStatus{false, true, "none", target}));
    EXPECT_FALSE(fs::exists(desktop_file));
}

// An entry that cannot be written (here a file stands where its folder
// should be, which stops root as well) is a failure, never a success.
TEST(SetAutostart, AnEntryThatCannotBeWrittenIsAFailure) {
    testing::TempFolder dir;
    dir.write("config/autostart", "not a folder");
    AutostartHost host;
    host.system = HostSystem::Linux;
    host.work_dir = dir.path();
    host.executable = dir.path() / "bin" / "corvanta";
    host.store = std::make_shared<platform::DesktopFileAutostart>(dir.path() / "config" / "autostart" / "corvanta.desktop");
    auto status = set_autostart(host, true, true);
    ASSERT_FALSE(status);
    // The message is compared whole, so it must not include the reason from the file system.
    EXPECT_EQ(status.error().message(), kAutostartNotOn);
    EXPECT_EQ(query_autostart_status(host).enabled, false);
}

// Keys come in alphabetical order at both levels: message, status, success outside, and enabled to
// target_exe inside.
TEST(AutostartReply, PostKeysSorted) {
    EXPECT_EQ(autostart_post_body(true, {true, false, "registry", "/x"}),
              "{\"message\":\"已成功开启 Windows 开机静默自启（随系统登录自动启动并最小化至托盘）\",\"status\":{"
              "\"enabled\":true,\"method\":\"registry\",\"minimized\":false,\"target_exe\":\"/x\"},\"success\":true}");
}

}  // namespace
}  // namespace corvanta::control
