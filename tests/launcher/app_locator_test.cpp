/*
 * Checks how resolve_app_path turns a name or path into the path of an existing program, or into
 * nullopt. A fake host supplies the existing files, the variables and the command answers, and
 * records each path asked about and each command run, so the tests pin the search order as well as
 * the result. Under Windows rules the text itself is tried first, then the browser folders that
 * match the name, then `where`. Under Linux rules the browser paths come before the PATH variable.
 */
#include "launcher/app_locator.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_launcher_host.hpp"

namespace corvanta::launcher {
namespace {

using testing::FakeLauncherHost;

// The search order differs between the two browsers: Edge is looked up in the x86 folder first,
// Chrome in the 64-bit one first.
const std::string kEdge32 = R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)";
const std::string kEdge64 = R"(C:\Program Files\Microsoft\Edge\Application\msedge.exe)";
const std::string kChrome64 = R"(C:\Program Files\Google\Chrome\Application\chrome.exe)";
const std::string kChrome32 = R"(C:\Program Files (x86)\Google\Chrome\Application\chrome.exe)";

// Stands for a command that ran and ended with this exit code. A command that could not run at all
// is a base::Error instead.
base::Result<base::CommandOutput> where_prints(std::string text, int code = 0) {
    return base::CommandOutput{code, std::move(text), ""};
}

TEST(WindowsAppLocator, InstallFoldersInTheirOwnOrderByNameInAnyCase) {
    // The last member is the exact list of existence checks in order. In the first row both Edge
    // files exist, and the list ends at the x86 one because the search stops at the first hit.
    struct Case {
        std::string app;
        std::set<std::string> files;
        std::optional<std::string> expected;
        std::vector<std::string> asked;
    };
    const std::vector<Case> cases = {
        {"msedge.exe", {kEdge32, kEdge64}, kEdge32, {"msedge.exe", kEdge32}},
        {"MsEdge", {kEdge64}, kEdge64, {"MsEdge", kEdge32, kEdge64}},
        {"Chrome", {kChrome32}, kChrome32, {"Chrome", kChrome64, kChrome32}},
        // A name with "edge" never tries the Chrome folders.
        {"edge-chrome", {kChrome64}, std::nullopt, {"edge-chrome", kEdge32, kEdge64}},
        // A path that exists wins before any folder.
        {R"(D:\Apps\chrome.exe)", {R"(D:\Apps\chrome.exe)", kChrome64}, R"(D:\Apps\chrome.exe)",
         {R"(D:\Apps\chrome.exe)"}},
    };
    for (const auto& c : cases) {
        FakeLauncherHost host(HostRules::Windows);
        host.files = c.files;
        // With `where` failing, a result can come only from the text itself or from the folders.
        host.commands.respond_with([](const base::Command&) { return where_prints("", 1); });
        EXPECT_EQ(resolve_app_path(c.app, host), c.expected) << c.app;
        EXPECT_EQ(host.asked, c.asked) << c.app;
    }
}

TEST(WindowsAppLocator, WhereGivesItsFirstLineTrimmedWhenThatExists) {
    FakeLauncherHost host(HostRules::Windows);
    host.files = {R"(C:\Tools\Foo App\foo.exe)"};
    host.commands.respond_with(
        [](const base::Command&) { return where_prints("  C:\\Tools\\Foo App\\foo.exe \r\nC:\\Other\\foo.exe\r\n"); });
    EXPECT_EQ(resolve_app_path("Foo.exe", host), R"(C:\Tools\Foo App\foo.exe)");
    // The text is handed to `where` as typed, not lower-cased.
    ASSERT_EQ(host.commands.commands().size(), 1u);
    // The name travels as a separate argument, not as part of a command line.
    EXPECT_EQ(host.commands.commands()[0], (base::Command{"where", {"Foo.exe"}}));
}

// Each answer is turned down for a different reason, and each must end as nullopt, not as an
// error.
TEST(WindowsAppLocator, WhereFailingOrNamingNothingUsableIsNotFound) {
    const std::vector<std::function<base::Result<base::CommandOutput>(const base::Command&)>> answers = {
        [](const base::Command&) { return where_prints("C:\\x\\foo.exe\r\n", 1); },          // exit code 1
        [](const base::Command&) { return base::Result<base::CommandOutput>(base::Error("no where")); },
        [](const base::Command&) { return where_prints(""); },                                // prints nothing
        [](const base::Command&) { return where_prints("C:\\gone\\foo.exe\r\n"); },           // does not exist
        [](const base::Command&) { return where_prints("C:\\\xff\\foo.exe\r\n"); },           // not UTF-8
    };
    for (std::size_t i = 0; i < answers.size(); ++i) {
        FakeLauncherHost host(HostRules::Windows);
        // This is the path the first answer prints, so there the exit code alone is what rejects
        // it.
        host.files = {"C:\\x\\foo.exe"};
        host.commands.respond_with(answers[i]);
        EXPECT_EQ(resolve_app_path("foo.exe", host), std::nullopt) << i;
    }
}

// Two leading separators mark a network path, whether backslashes, slashes or one of each.
TEST(WindowsAppLocator, NetworkPathsAreNeverTouched) {
    for (const char* app : {R"(\\fileserver\share\chrome.exe)", "//fileserver/share/edge.exe", R"(\/host\x.exe)"}) {
        FakeLauncherHost host(HostRules::Windows);
        // The path is listed as existing, and so are two browsers, so nullopt can come only from
        // refusing the text before any lookup.
        host.files = {app, kEdge32, kChrome64};
        EXPECT_EQ(resolve_app_path(app, host), std::nullopt) << app;
        // Not even an existence check is made, since on Windows that alone can contact the named
        // server.
        EXPECT_TRUE(host.asked.empty()) << app;
        EXPECT_TRUE(host.commands.commands().empty()) << app;
    }
}

TEST(LinuxAppLocator, BrowserPathsThenThePathVariable) {
    FakeLauncherHost host(HostRules::Linux);
    host.files = {"/usr/bin/chromium", "/home/u/bin/mybrowser"};
    // The empty entry between the two colons must not end the search: mybrowser is in the folder
    // after it.
    host.vars["PATH"] = "/usr/local/bin::/home/u/bin";
    EXPECT_EQ(resolve_app_path("chromium", host), "/usr/bin/chromium");
    // Case and the .exe ending do not matter here, and a request for Chrome is met by Chromium
    // when that is what is installed.
    EXPECT_EQ(resolve_app_path("Chrome.exe", host), "/usr/bin/chromium");
    EXPECT_EQ(resolve_app_path("mybrowser", host), "/home/u/bin/mybrowser");
    // Edge is not replaced by the Chromium that is present.
    EXPECT_EQ(resolve_app_path("msedge.exe", host), std::nullopt);
    // A path with a slash is not searched in PATH, and no Windows tool runs.
    EXPECT_EQ(resolve_app_path("bin/mybrowser", host), std::nullopt);
    EXPECT_TRUE(host.commands.commands().empty());
}

}  // namespace
}  // namespace corvanta::launcher
