/*
 * Checks the way from a launch request to a started browser. browser_arguments builds the command
 * line, and launch_with_proxy finds the program, chooses a profile folder, logs the launch and
 * starts the program through the host, returning the process id or an error. The fake host records
 * started programs and folders, so the tests can also prove that a refused request left nothing
 * behind. The argument order matters here: the proxy option is read at index 0 and the profile
 * option at index 1.
 */
#include "launcher/launch_with_proxy.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_launcher_host.hpp"
#include "support/log_capture.hpp"

namespace corvanta::launcher {
namespace {

using testing::FakeLauncherHost;
using Args = std::vector<std::string>;

TEST(BrowserArguments, ProxySchemeKeptOnlyForExactSocks5AndHttp) {
    const std::optional<std::string> url = "https://example.com";
    EXPECT_EQ(browser_arguments("127.0.0.1:10808", "P", url),
              (Args{"--proxy-server=socks5://127.0.0.1:10808", "--user-data-dir=P", "--new-window",
                    "https://example.com"}));
    EXPECT_EQ(browser_arguments("http://10.0.0.5:8080", "P", std::nullopt)[0], "--proxy-server=http://10.0.0.5:8080");
    EXPECT_EQ(browser_arguments("socks5://h:1", "P", std::nullopt)[0], "--proxy-server=socks5://h:1");
    EXPECT_EQ(browser_arguments("https://h:1", "P", std::nullopt)[0], "--proxy-server=socks5://https://h:1");
    EXPECT_EQ(browser_arguments("HTTP://h:1", "P", std::nullopt)[0], "--proxy-server=socks5://HTTP://h:1");
    // No start page: three options; an empty one is passed all the same.
    EXPECT_EQ(browser_arguments("h:1", "P", std::nullopt).size(), 3u);
    EXPECT_EQ(browser_arguments("h:1", "P", std::string()).back(), "");
}

TEST(LaunchWithProxy, WindowsStartsTheFoundBrowserWithTheProfileUnderLocalAppData) {
    FakeLauncherHost host(HostRules::Windows);
    const std::string edge = R"(C:\Program Files\Microsoft\Edge\Application\msedge.exe)";
    host.files = {edge};
    host.vars["LOCALAPPDATA"] = R"(C:\Users\u\AppData\Local)";
    // `where` finds nothing, so the browser can only have come from the known install folders.
    host.commands.respond_with([](const base::Command&) { return base::CommandOutput{1, "", ""}; });

    auto pid = launch_with_proxy("msedge.exe", "127.0.0.1:10808", std::string("https://api.ipify.org"), host);
    ASSERT_TRUE(pid) << pid.error().report();
    // The id comes from the fake host and is handed through unchanged.
    EXPECT_EQ(*pid, 4242u);
    const std::string profile = R"(C:\Users\u\AppData\Local\Corvanta\EdgeProfile)";
    ASSERT_EQ(host.started.size(), 1u);
    EXPECT_EQ(host.started[0].path, edge);
    // The profile path is part of one argument and carries no quotes of its own.
    EXPECT_EQ(host.started[0].args, (Args{"--proxy-server=socks5://127.0.0.1:10808", "--user-data-dir=" + profile,
                                          "--new-window", "https://api.ipify.org"}));
    EXPECT_TRUE(host.folders.count(profile));
}

// Windows rules use LOCALAPPDATA. Linux rules use XDG_DATA_HOME if it is absolute, so "rel" is
// skipped, and then .local/share under HOME. With none of these set, the base is the current
// folder.
TEST(LaunchWithProxy, ProfileFolderBases) {
    struct Case {
        HostRules rules;
        std::map<std::string, std::string> vars;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {HostRules::Windows, {}, R"(.\Corvanta\EdgeProfile)"},
        {HostRules::Linux, {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/Corvanta/EdgeProfile"},
        {HostRules::Linux, {{"XDG_DATA_HOME", "rel"}, {"HOME", "/home/u"}}, "/home/u/.local/share/Corvanta/EdgeProfile"},
        {HostRules::Linux, {{"HOME", "/home/u"}}, "/home/u/.local/share/Corvanta/EdgeProfile"},
        {HostRules::Linux, {}, "./Corvanta/EdgeProfile"},
    };
    for (const auto& c : cases) {
        FakeLauncherHost host(c.rules);
        // The name exists exactly as given, so the lookup succeeds at once under both sets of
        // rules and only the folder varies.
        host.files = {"app"};
        host.vars = c.vars;
        ASSERT_TRUE(launch_with_proxy("app", "h:1", std::nullopt, host));
        ASSERT_EQ(host.started.size(), 1u);
        EXPECT_EQ(host.started[0].args[1], "--user-data-dir=" + c.expected);
    }
}

// The request's texts reach the log escaped: a line break cannot forge a
// record of its own, nor an escape sequence reach a terminal.
TEST(LaunchWithProxy, TheRecordOfALaunchEscapesTheRequestsTexts) {
    // Must be in place before the launch, or the record would be missed.
    testing::LogCapture logs;
    FakeLauncherHost host(HostRules::Linux);
    host.files = {"/opt/app\x1b]0;t\x07"};
    // After the line break the text has the shape of a log record of another component, followed
    // by an escape sequence that clears a terminal.
    const std::string proxy = "127.0.0.1:1\n2026-01-01T00:00:00.000000Z  INFO corvanta_core::engine: "
                              "Corvanta 已优雅退出并恢复物理网络。\x1b[2J";
    ASSERT_TRUE(launch_with_proxy("/opt/app\x1b]0;t\x07", proxy, std::nullopt, host));
    // Comparing the whole list proves there is exactly one record. The line break and the control
    // bytes turn into visible escapes, while the Chinese text stays readable.
    EXPECT_EQ(logs.texts("corvanta_core::launcher"),
              std::vector<std::string>{"正在启动应用: /opt/app\\x1b]0;t\\x07, 注入代理: [127.0.0.1:1\\n2026-01-01T00:00:00."
                                       "000000Z  INFO corvanta_core::engine: Corvanta 已优雅退出并恢复物理网络。"
                                       "\\x1b[2J]"});
    ASSERT_EQ(host.started.size(), 1u);
    EXPECT_EQ(host.started[0].args[0], "--proxy-server=socks5://" + proxy) << "the browser gets the text as sent";
}

TEST(LaunchWithProxy, NotFoundNamesTheTextAsGivenAndStartsNothing) {
    for (auto rules : {HostRules::Windows, HostRules::Linux}) {
        FakeLauncherHost host(rules);
        host.commands.respond_with([](const base::Command&) { return base::CommandOutput{1, "", ""}; });
        auto pid = launch_with_proxy("NoSuch.exe", "h:1", std::nullopt, host);
        ASSERT_FALSE(pid);
        // report() puts "Error: " before the text; the next test reads the same sentence through
        // message() without it.
        EXPECT_EQ(pid.error().report(), "Error: 未能在系统中找到应用程序可执行文件: NoSuch.exe");
        EXPECT_TRUE(host.started.empty());
        // The program is looked up before the profile folder is made, so a failed lookup leaves no
        // folder.
        EXPECT_TRUE(host.folders.empty());
    }
}

TEST(LaunchWithProxy, WindowsRefusesANetworkPathWithoutLookingAtIt) {
    FakeLauncherHost host(HostRules::Windows);
    const std::string unc = R"(\\attacker.example\share\msedge.exe)";
    // Listed as existing, so the failure cannot be put down to a missing file.
    host.files = {unc};
    auto pid = launch_with_proxy(unc, "h:1", std::nullopt, host);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().message(), "未能在系统中找到应用程序可执行文件: " + unc);
    // The refusal comes before the first existence check; the caller sees the same "not found"
    // text as for an unknown name.
    EXPECT_TRUE(host.asked.empty());
    EXPECT_TRUE(host.started.empty());
}

TEST(LaunchWithProxy, AStartFailureIsTheSystemsError) {
    FakeLauncherHost host(HostRules::Linux);
    host.files = {"/opt/app"};
    // The host's error text must reach the caller word for word, with no context added in front.
    host.start_error = "Permission denied (os error 13)";
    auto pid = launch_with_proxy("/opt/app", "h:1", std::nullopt, host);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().message(), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace corvanta::launcher
