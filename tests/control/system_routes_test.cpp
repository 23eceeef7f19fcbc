// The routes that change the user's system and the program's own life,
// through a running server with recorded tools, a fake computer for the
// launcher and a fake for the process itself.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "control/update/update_manifest.hpp"
#include "engine/fake_ip_pool.hpp"
#include "engine/process_state.hpp"
#include "fakes/fake_launcher_host.hpp"
#include "fakes/fake_process_actions.hpp"
#include "server_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::control {
namespace {

namespace fs = std::filesystem;
using testing::post_request;
using testing::reply_body;

using testing::ScopedEnv;

// Sends real HTTP requests over loopback to the routes that change system settings or end the
// program, then compares the exact reply text and what reached the fakes. Each test starts a
// RunningServer on the fixture's temporary folder with settings from options(), and afterwards
// reads the recorded commands, launcher starts or process events. The fakes are shared between the
// test and the server's options, so a test can make a fake fail between two requests to the same
// server. The environment overrides are set in the constructor, before any test body starts its
// server.
class SystemRoutes : public ::testing::Test {
protected:
    // The update address names a loopback port with no listener, so an update check fails at once
    // and the tests need no network.
    SystemRoutes()
        : process(std::make_shared<testing::FakeProcessActions>()),
          launcher(std::make_shared<testing::FakeLauncherHost>(launcher::HostRules::Linux)),
          no_update_server("CORVANTA_UPDATE_URL",
                           "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/m.json"),
          xdg("XDG_CONFIG_HOME", (dir.path() / "xdg").string()) {
        // Only the path is set and no file is created there. It differs from the autostart target,
        // which lies directly in the working folder.
        process->executable = dir.path() / "bin" / "corvanta-gui";
    }
    // Builds a new Options on each call around the same two fakes, so a test may change its own
    // copy before starting a server, as the restart test does.
    ApiServer::Options options() {
        ApiServer::Options o;
        o.process = process;
        o.launcher = launcher;
        return o;
    }
    // Returns the whole reply with status line and headers. Callers cut out the body with
    // reply_body or look at the start for the status.
    std::string post(testing::RunningServer& server, std::string_view path, std::string_view body) {
        return testing::exchange(server.port(), post_request(path, body));
    }

    // Has to stay above xdg: members are initialised in declaration order and xdg is built from
    // this path. Being destroyed last, the folder also outlives everything that refers to it.
    testing::TempFolder dir;
    std::shared_ptr<testing::FakeProcessActions> process;
    std::shared_ptr<testing::FakeLauncherHost> launcher;
    // Both overrides are members rather than locals of the constructor, so they last for the whole
    // test body.
    ScopedEnv no_update_server;
    ScopedEnv xdg;
};

TEST_F(SystemRoutes, SystemProxyRepliesJoinedByHand) {
    testing::RunningServer server(dir.path(), options());
    struct Case {
        const char* body;
        const char* reply;
    } cases[] = {
        {R"({"enabled":true})", R"({"success":true,"enabled":true,"message":"已开启 Windows 系统全局代理: 127.0.0.1:10808"})"},
        {R"([true,"say \"hi\""])", R"({"success":true,"enabled":true,"message":"已开启 Windows 系统全局代理: say "hi""})"},
        {R"({"proxy":"x","enabled":false})", R"({"success":true,"enabled":false,"message":"已恢复 Windows 官方原生直连设置"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(reply_body(post(server, "/api/system_proxy", c.body)), c.reply) << c.body;
    // The recorder is not cleared between cases, so the front is still the first command of the
    // first case, the one that switches the proxy on.
    EXPECT_EQ(server.commands().commands().front(),
              (base::Command{"gsettings", {"set", "org.gnome.system.proxy", "mode", "'manual'"}}));

    // This route has no defaults for a bad body, unlike autostart and launch: a missing or
    // mistyped field, or the same key given twice, is answered with 404.
    for (const char* body : {"not-json", "", R"({"proxy":"x"})", R"({"enabled":"true"})", R"({"enabled":true,"proxy":1})",
                             R"({"enabled":true,"enabled":false})"}) {
        EXPECT_TRUE(post(server, "/api/system_proxy", body).starts_with("HTTP/1.1 404 NOT FOUND\r\n")) << body;
    }

    // Set after the accepted cases because every command fails from here on. The tool's error text
    // must reach the reply unchanged behind the fixed prefix.
    server.commands().respond_with([](const base::Command&) -> base::Result<base::CommandOutput> {
        return base::Error("No such file or directory (os error 2)");
    });
    EXPECT_EQ(reply_body(post(server, "/api/system_proxy", R"({"enabled":true})")),
              R"x({"success":false,"message":"设置系统代理失败: No such file or directory (os error 2)"})x");
}

TEST_F(SystemRoutes, FlushDnsClearsThePoolFirstWhateverTheToolSays) {
    testing::LogCapture log;
    testing::RunningServer server(dir.path(), options());
    struct Case {
        // Three outcomes: the tool ran and succeeded, ran and returned 1, or could not be started
        // at all. The last two share one reply.
        base::Result<base::CommandOutput> tool;
        const char* reply;
        // Only a tool that could not be started is logged. Exit code 1 changes the reply but
        // leaves no warning.
        bool warned;
    } cases[] = {
        {base::CommandOutput{0, "", ""},
         R"({"message":"Windows 本地 DNS 缓存与 Fake-IP 映射池已清空，DNS 解析链路已重置。","success":true})", false},
        {base::CommandOutput{1, "", ""},
         R"({"message":"Fake-IP 映射池已清空，但系统 ipconfig /flushdns 执行失败，请检查系统权限。","success":false})",
         false},
        {base::Error("No such file or directory (os error 2)"),
         R"({"message":"Fake-IP 映射池已清空，但系统 ipconfig /flushdns 执行失败，请检查系统权限。","success":false})",
         true},
    };
    for (auto& c : cases) {
        // Drops what the server start and earlier cases logged, so the check below speaks for this
        // request alone.
        log.clear();
        // Puts an entry in the pool the server shares with this process. Without it, a length of 0
        // afterwards would prove nothing.
        engine::fake_ip_pool()->allocate("example.com");
        // The comparison below expects exactly one command, so those of the previous round must go
        // first.
        server.commands().clear();
        server.commands().respond_with([&](const base::Command&) { return c.tool; });
        EXPECT_EQ(reply_body(post(server, "/api/system/flush_dns", "ignored")), c.reply);
        EXPECT_EQ(engine::fake_ip_pool()->len(), 0u);
        EXPECT_EQ(server.commands().commands(), (std::vector<base::Command>{{"resolvectl", {"flush-caches"}}}));
        EXPECT_EQ(log.contains("corvanta_core::api_server", spdlog::level::warn,
                               "执行 ipconfig /flushdns 失败: No such file or directory (os error 2)"),
                  c.warned);
    }
}

TEST_F(SystemRoutes, AutostartThroughTheEntryFile) {
    testing::RunningServer server(dir.path(), options());
    const std::string target = dir.path().string() + "/corvanta-gui";
    // The replies below name this file as target_exe, although the fake process claims to run from
    // the bin folder.
    std::ofstream(dir.path() / "corvanta-gui") << "x";
    const fs::path entry = dir.path() / "xdg" / "autostart" / "corvanta.desktop";

    auto get = [&] { return reply_body(testing::exchange(server.port(), testing::get_request("/api/system/autostart"))); };
    // With no entry file yet, minimized already reads true while enabled is false. Replies are
    // compared as text, so member order counts, and it differs between this GET and the status
    // inside a POST reply.
    EXPECT_EQ(get(), R"({"enabled":false,"minimized":true,"method":"none","target_exe":")" + target + "\"}");
    EXPECT_EQ(reply_body(post(server, "/api/system/autostart", R"({"enabled":true,"minimized":false})")),
              R"({"message":"已成功开启 Windows 开机静默自启（随系统登录自动启动并最小化至托盘）","status":{"enabled":true,)"
              R"("method":"registry","minimized":false,"target_exe":")" + target + "\"},\"success\":true}");
    EXPECT_EQ(get(), R"({"enabled":true,"minimized":false,"method":"registry","target_exe":")" + target + "\"}");
    // Leaves minimized out, which counts as true, so the entry written before without the flag
    // must now carry it.
    post(server, "/api/system/autostart", R"({"enabled":true})");
    // The line break right after the flag shows that nothing follows it, and the path has to stand
    // in double quotes.
    EXPECT_NE(dir.read("xdg/autostart/corvanta.desktop").find("Exec=\"" + target + "\" --minimized\n"), std::string::npos);
    // An empty body means switch off. The status returns to the values of the first GET, and the
    // entry file itself must be gone.
    EXPECT_EQ(reply_body(post(server, "/api/system/autostart", "")),
              R"({"message":"已成功关闭开机自启","status":{"enabled":false,"method":"none","minimized":true,)"
              R"("target_exe":")" + target + "\"},\"success\":true}");
    EXPECT_FALSE(fs::exists(entry));
}

TEST_F(SystemRoutes, LaunchTakesDefaultsForWhatIsMissing) {
    // The programs the fake computer has. msedge.exe is what the route picks when the body names
    // no usable app.
    launcher->files = {"msedge.exe", "/opt/browser"};
    testing::RunningServer server(dir.path(), options());
    struct Case {
        const char* body;
        const char* reply;
        std::vector<std::string> args;  // of the start, when one is expected
    } cases[] = {
        {"", R"({"message":"已成功启动 [msedge.exe] (PID: 4242) 并注入分流代理: 127.0.0.1:10808","success":true})",
         {"--proxy-server=socks5://127.0.0.1:10808", "--new-window", "https://api.ipify.org"}},
        {R"({"app":5})", R"({"message":"已成功启动 [msedge.exe] (PID: 4242) 并注入分流代理: 127.0.0.1:10808","success":true})",
         {"--proxy-server=socks5://127.0.0.1:10808", "--new-window", "https://api.ipify.org"}},
        {R"({"app":"/opt/browser","proxy":"http://p:1","url":""})",
         R"({"message":"已成功启动 [/opt/browser] (PID: 4242) 并注入分流代理: http://p:1","success":true})",
         {"--proxy-server=http://p:1", "--new-window", ""}},
        {R"({"app":"","proxy":null})",
         R"({"message":"启动应用程序失败: 未能在系统中找到应用程序可执行文件: ","success":false})", {}},
    };
    for (const auto& c : cases) {
        launcher->started.clear();
        EXPECT_EQ(reply_body(post(server, "/api/launch", c.body)), c.reply) << c.body;
        // No expected arguments marks the case where the lookup fails, and then nothing may have
        // been started.
        if (c.args.empty()) {
            EXPECT_TRUE(launcher->started.empty());
            continue;
        }
        ASSERT_EQ(launcher->started.size(), 1u);
        auto args = launcher->started[0].args;
        // Three expected arguments plus the profile folder. The size is asserted first because
        // erasing the second element needs it to exist.
        ASSERT_EQ(args.size(), 4u);
        args.erase(args.begin() + 1);  // the profile folder
        EXPECT_EQ(args, c.args) << c.body;
    }
    launcher->start_error = "Permission denied (os error 13)";
    EXPECT_EQ(reply_body(post(server, "/api/launch", "{}")),
              R"x({"message":"启动应用程序失败: Permission denied (os error 13)","success":false})x");
}

TEST_F(SystemRoutes, CheckUpdateWithoutAServerAnswersFromTheBuiltInValues) {
    testing::RunningServer server(dir.path(), options());
    // Both spellings of the path, both methods and a query string must lead to the same answer.
    // The expected body comes from check_update_body itself, so this tests the routing and the
    // fallback, not the wording.
    for (const char* request : {"GET /api/system/check_update HTTP/1.1\r\n\r\n",
                                "POST /api/system/check_updates?x=1 HTTP/1.1\r\n\r\n"}) {
        EXPECT_EQ(reply_body(testing::exchange(server.port(), request)),
                  check_update_body(std::nullopt, "1.6.1"));
    }
}

TEST_F(SystemRoutes, UpgradeRecordsTheVersionAndHandsOver) {
    // The blank before the number is deliberate: the version must appear exactly as written in the
    // reply, in version.json and in the status.
    dir.write("update_manifest.json", R"({"latest_version":" 1.7.0"})");
    testing::RunningServer server(dir.path(), options());
    EXPECT_EQ(reply_body(post(server, "/api/system/upgrade", "")),
              R"({"message":"Corvanta v 1.7.0 更新已完成，正在重新启动应用...","restarting":true,"success":true,)"
              R"("version":" 1.7.0"})");
    EXPECT_EQ(dir.read("version.json"), "{\n  \"version\": \" 1.7.0\",\n  \"updated_at\": \"2026-10-14 15:08:00\"\n}");
    // The same server, still running, already reports the recorded version.
    EXPECT_NE(reply_body(testing::exchange(server.port(), testing::get_request("/api/status"))).find(
                  "\"version\":\" 1.7.0\""),
              std::string::npos);
    // Cleaning up has to come before the hand-over starts the program that replaces this one.
    EXPECT_EQ(process->events(), (std::vector<std::string>{"clean-up", "hand-over"}));
    auto start = process->starts().at(0);
    EXPECT_EQ(start.program, "/bin/sh");
    EXPECT_EQ(start.dir, dir.path());

    // Now the start fails and no manifest is left. The version falls back to 1.6.1, not to the
    // 1.7.0 recorded above, and restarting turns false.
    process->start_error = "No such file or directory (os error 2)";
    fs::remove(dir.path() / "update_manifest.json");
    EXPECT_EQ(reply_body(post(server, "/api/system/upgrade", "")),
              R"({"message":"Corvanta v1.6.1 更新已完成，正在重新启动应用...","restarting":false,"success":true,)"
              R"("version":"1.6.1"})");
}

TEST_F(SystemRoutes, RestartOfACommandLineHostKeepsItsArguments) {
    auto o = options();
    o.restart_arguments = std::vector<std::string>{"gui"};
    testing::RunningServer server(dir.path(), o);
    EXPECT_EQ(reply_body(post(server, "/api/system/restart", "")),
              R"({"message":"正在平滑重启 Corvanta...","restarting":true,"success":true})");
    // The second argument is the script handed to the shell. Its last command is exec, with the
    // host's own arguments quoted one by one.
    EXPECT_TRUE(process->starts().at(0).args.at(1).ends_with("exec \"$exe\" 'gui'"));
}

TEST_F(SystemRoutes, ExitRepliesAndEndsAfterTheCleanUp) {
    testing::RunningServer server(dir.path(), options());
    EXPECT_EQ(reply_body(post(server, "/api/system/exit", "")),
              R"({"message":"正在清理路由并安全退出 Corvanta...","success":true})");
    // The end comes after the reply has been sent, so the test waits for it; reading the events at
    // once could miss the last one.
    ASSERT_TRUE(process->wait_for_end());
    EXPECT_EQ(process->events(), (std::vector<std::string>{"clean-up", "end 0"}));
}

}  // namespace
}  // namespace corvanta::control
