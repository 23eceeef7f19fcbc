// The routes that change the user's system and the program's own life,
// through a running server with recorded tools, a fake computer for the
// launcher and a fake for the process itself.
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/blocking_pool.hpp"
#include "control/routes/relayed_peer.hpp"
#include "control/update/update_manifest.hpp"
#include "engine/fake_ip_pool.hpp"
#include "engine/runtime.hpp"
#include "fakes/fake_accounts.hpp"
#include "fakes/fake_launcher_host.hpp"
#include "fakes/fake_process_actions.hpp"
#include "fakes/fake_process_sniffer.hpp"
#include "platform/current_process.hpp"
#include "control/server_fixture.hpp"
#include "control/signed_manifest.hpp"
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

// Gives each test its own folder, signing keys and fakes, and hands them to a server through
// options() and the sniffer argument. The test and the server share the fakes through shared
// pointers, so a test can steer them and read back what the server did. The folder is declared
// before the environment settings because the configuration path is built from it, and members are
// initialised in the order of declaration.
class SystemRoutes : public ::testing::Test {
protected:
    // The environment is set here so that it is in place before a test body starts its server.
    // Update fetches go to a loopback port where nobody listens, so no manifest can come over the
    // network, and the autostart entry lands under the test's folder instead of the user's own
    // configuration.
    SystemRoutes()
        : process(std::make_shared<testing::FakeProcessActions>()),
          launcher(std::make_shared<testing::FakeLauncherHost>(launcher::HostRules::Linux)),
          no_update_server("CORVANTA_UPDATE_URL",
                           "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/m.json"),
          xdg("XDG_CONFIG_HOME", (dir.path() / "xdg").string()) {
        // Only the path is set; no file is made there. The autostart test expects its target
        // directly in the server's folder, not in this bin folder.
        process->executable = dir.path() / "bin" / "corvanta-gui";
    }
    // Builds a fresh value on each call, so a test can change its copy, such as the update key,
    // the restart arguments or the blocking pool, before it starts the server.
    ApiServer::Options options() {
        ApiServer::Options o;
        o.process = process;
        o.launcher = launcher;
        o.update_key = release.public_key();
        o.accounts = accounts;
        return o;
    }
    std::string post(testing::RunningServer& server, std::string_view path, std::string_view body) {
        return testing::exchange(server.port(), post_request(path, body));
    }

    testing::TempFolder dir;
    const testing::UpdateSigner release;
    // Not passed to the server, so a manifest signed with it carries a real signature from the
    // wrong key.
    const testing::UpdateSigner other_key;
    std::shared_ptr<testing::FakeProcessActions> process;
    std::shared_ptr<testing::FakeLauncherHost> launcher;
    // Every connection belongs to a user with id 1000, the one the service
    // runs as.
    std::shared_ptr<testing::FakeProcessSniffer> sniffer = [] {
        auto s = std::make_shared<testing::FakeProcessSniffer>();
        s->requester = platform::Requester{1000, std::nullopt};
        return s;
    }();
    std::shared_ptr<testing::FakeAccounts> accounts = [] {
        auto a = std::make_shared<testing::FakeAccounts>();
        a->service = platform::Account{"1000"};
        return a;
    }();
    ScopedEnv no_update_server;
    ScopedEnv xdg;
};

TEST_F(SystemRoutes, SystemProxyRepliesInTheirKeyOrderAsJson) {
    testing::RunningServer server(dir.path(), options(), 0, sniffer);
    struct Case {
        const char* body;
        const char* reply;
    } cases[] = {
        {R"({"enabled":true})", R"({"success":true,"enabled":true,"message":"已开启 Windows 系统全局代理: 127.0.0.1:10808"})"},
        {R"([true,"say \"hi\"\n"])",
         R"({"success":true,"enabled":true,"message":"已开启 Windows 系统全局代理: say \"hi\"\n"})"},
        {R"({"proxy":"x","enabled":false})", R"({"success":true,"enabled":false,"message":"已恢复 Windows 官方原生直连设置"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(reply_body(post(server, "/api/system_proxy", c.body)), c.reply) << c.body;
    const auto commands = server.commands().commands();
    // Searches among the recorded commands instead of comparing the whole list, so other commands
    // may stand around this one.
    EXPECT_NE(std::find(commands.begin(), commands.end(),
                        base::Command{"gsettings", {"set", "org.gnome.system.proxy", "mode", "'manual'"}}),
              commands.end());

    // Each of these bodies fails to be read as a request: no JSON, nothing at all, enabled
    // missing, text in place of a boolean, a number as the proxy, and a key given twice. They are
    // answered with 404 and not with a failure body.
    for (const char* body : {"not-json", "", R"({"proxy":"x"})", R"({"enabled":"true"})", R"({"enabled":true,"proxy":1})",
                             R"({"enabled":true,"enabled":false})"}) {
        EXPECT_TRUE(post(server, "/api/system_proxy", body).starts_with("HTTP/1.1 404 NOT FOUND\r\n")) << body;
    }

    server.commands().respond_with([](const base::Command&) -> base::Result<base::CommandOutput> {
        return base::Error("No such file or directory (os error 2)");
    });
    // The failure reply has no enabled field. The raw string needs its own delimiter x because the
    // error text ends in a bracket that is directly followed by a quote, which would close a plain
    // raw string early.
    EXPECT_EQ(reply_body(post(server, "/api/system_proxy", R"({"enabled":true})")),
              R"x({"success":false,"message":"设置系统代理失败: No such file or directory (os error 2)"})x");
}

TEST_F(SystemRoutes, FlushDnsClearsThePoolFirstWhateverTheToolSays) {
    testing::LogCapture log;
    testing::RunningServer server(dir.path(), options(), 0, sniffer);
    struct Case {
        base::Result<base::CommandOutput> tool;
        const char* reply;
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
        // Forget the log of the case before, so that a warning counts only for the case that
        // caused it.
        log.clear();
        engine::FakeIpPool& pool = *server.server().state()->runtime->fake_ip();
        // Puts one entry in the pool, so that a length of zero afterwards shows that the route
        // cleared it, also in the two cases where the tool fails.
        pool.allocate("example.com");
        // Drops the commands recorded so far, since the check below compares the whole list with a
        // single flush.
        server.commands().clear();
        server.commands().respond_with([&](const base::Command&) { return c.tool; });
        EXPECT_EQ(reply_body(post(server, "/api/system/flush_dns", "ignored")), c.reply);
        EXPECT_EQ(pool.len(), 0u);
        EXPECT_EQ(server.commands().commands(), (std::vector<base::Command>{{"resolvectl", {"flush-caches"}}}));
        // Only a tool that could not be run is logged. Exit status 1 gives the same failure reply
        // but no warning.
        EXPECT_EQ(log.contains("corvanta_core::api_server", spdlog::level::warn,
                               "执行 ipconfig /flushdns 失败: No such file or directory (os error 2)"),
                  c.warned);
    }
}

// Follows one entry through its life: absent, switched on without the minimized flag, written
// again with it, then removed. The replies name the method "registry" although the setting is a
// desktop entry file here, and the key order inside the POST status differs from that of the GET
// reply; both are compared as exact text.
TEST_F(SystemRoutes, AutostartThroughTheEntryFile) {
    testing::RunningServer server(dir.path(), options(), 0, sniffer);
    const std::string target = dir.path().string() + "/corvanta-gui";
    // Created before the first request, because the replies are expected to name this file as the
    // target.
    std::ofstream(dir.path() / "corvanta-gui") << "x";
    const fs::path entry = dir.path() / "xdg" / "autostart" / "corvanta.desktop";

    auto get = [&] { return reply_body(testing::exchange(server.port(), testing::get_request("/api/system/autostart"))); };
    // With no entry the method is "none", yet minimized is reported as true, the same value that a
    // request without that key gets below.
    EXPECT_EQ(get(), R"({"enabled":false,"minimized":true,"method":"none","target_exe":")" + target + "\"}");
    EXPECT_EQ(reply_body(post(server, "/api/system/autostart", R"({"enabled":true,"minimized":false})")),
              R"({"message":"已成功开启 Windows 开机静默自启（随系统登录自动启动并最小化至托盘）","status":{"enabled":true,)"
              R"("method":"registry","minimized":false,"target_exe":")" + target + "\"},\"success\":true}");
    EXPECT_EQ(get(), R"({"enabled":true,"minimized":false,"method":"registry","target_exe":")" + target + "\"}");
    // Without the minimized key the entry is written for a minimized start, replacing the false of
    // the first request; the Exec line read from the file shows it.
    post(server, "/api/system/autostart", R"({"enabled":true})");
    EXPECT_NE(dir.read("xdg/autostart/corvanta.desktop").find("Exec=\"" + target + "\" --minimized\n"), std::string::npos);
    // An empty body is taken as a request to switch autostart off, and it deletes the entry file
    // instead of marking it as disabled.
    EXPECT_EQ(reply_body(post(server, "/api/system/autostart", "")),
              R"({"message":"已成功关闭开机自启","status":{"enabled":false,"method":"none","minimized":true,)"
              R"("target_exe":")" + target + "\"},\"success\":true}");
    EXPECT_FALSE(fs::exists(entry));
}

TEST_F(SystemRoutes, LaunchTakesDefaultsForWhatIsMissing) {
    // The fake finds only the programs listed here, so the default browser has to be among them
    // for the first two cases.
    launcher->files = {"msedge.exe", "/opt/browser"};
    testing::RunningServer server(dir.path(), options(), 0, sniffer);
    struct Case {
        const char* body;
        const char* reply;
        std::vector<std::string> args;  // of the start, when one is expected
    } cases[] = {
        {"", R"({"message":"已成功启动 [msedge.exe] (PID: 4242) 并注入分流代理: 127.0.0.1:10808","success":true})",
         {"--proxy-server=socks5://127.0.0.1:10808", "--new-window", "https://api.ipify.org"}},
        {R"({"app":5})", R"({"message":"已成功启动 [msedge.exe] (PID: 4242) 并注入分流代理: 127.0.0.1:10808","success":true})",
         {"--proxy-server=socks5://127.0.0.1:10808", "--new-window", "https://api.ipify.org"}},
        {R"({"app":"/opt/browser","proxy":"http://p:1","url":"HTTP://h/x?y#z"})",
         R"({"message":"已成功启动 [/opt/browser] (PID: 4242) 并注入分流代理: http://p:1","success":true})",
         {"--proxy-server=http://p:1", "--new-window", "HTTP://h/x?y#z"}},
        {R"({"app":"","proxy":null})",
         R"({"message":"启动应用程序失败: 未能在系统中找到应用程序可执行文件: ","success":false})", {}},
    };
    for (const auto& c : cases) {
        launcher->started.clear();
        EXPECT_EQ(reply_body(post(server, "/api/launch", c.body)), c.reply) << c.body;
        // An empty argument list marks a case in which no program may be started.
        if (c.args.empty()) {
            EXPECT_TRUE(launcher->started.empty());
            continue;
        }
        ASSERT_EQ(launcher->started.size(), 1u);
        auto args = launcher->started[0].args;
        // Must hold before the erase below, which takes out the second of the four arguments:
        // proxy, profile folder, new window, page.
        ASSERT_EQ(args.size(), 4u);
        args.erase(args.begin() + 1);  // the profile folder
        EXPECT_EQ(args, c.args) << c.body;
    }
    // An empty object passes the search with the default browser, so this error comes from the
    // start itself and is passed on in the reply.
    launcher->start_error = "Permission denied (os error 13)";
    EXPECT_EQ(reply_body(post(server, "/api/launch", "{}")),
              R"x({"message":"启动应用程序失败: Permission denied (os error 13)","success":false})x");
}

// The program gets the rights of the process that sent the request, found
// by the two ends of its connection; a start page that a browser could take
// for an option, or anything but a web address, is refused.
TEST_F(SystemRoutes, LaunchRunsWithTheRightsOfWhoAsked) {
    launcher->files = {"/opt/browser"};
    // The launcher needs a home for this user, as the profile path expected below is built from
    // it.
    launcher->homes[65534] = "/nonexistent";
    // A different id from the service's 1000, which makes this a launch on behalf of another user.
    sniffer->requester = platform::Requester{65534, std::nullopt};
    testing::RunningServer server(dir.path(), options(), 0, sniffer);
    EXPECT_NE(reply_body(post(server, "/api/launch", R"({"app":"/opt/browser"})")).find(R"("success":true)"),
              std::string::npos);
    ASSERT_EQ(launcher->started.size(), 1u);
    EXPECT_EQ(launcher->started[0].who, sniffer->requester);
    // Another user's profile lies in its home, made by the browser as that user.
    EXPECT_EQ(launcher->started[0].args[1], "--user-data-dir=/nonexistent/.local/share/Corvanta/EdgeProfile");
    // The service makes no folder itself in this case.
    EXPECT_TRUE(launcher->folders.empty());
    ASSERT_EQ(sniffer->owner_asked.size(), 1u);
    // The lookup is made from the requester's side: local is the client's end and remote is the
    // server's address and port. The client's port is picked by the system, so only its IP can be
    // compared.
    const auto asked = sniffer->owner_asked[0];
    EXPECT_EQ(asked.local.ip, base::IpAddr(base::Ipv4Addr(127, 0, 0, 1)));
    EXPECT_EQ(asked.remote, base::SocketAddr(base::Ipv4Addr(127, 0, 0, 1), server.port()));

    struct Refusal {
        const char* body;
        const char* reason;
    } refusals[] = {
        {R"({"app":"/opt/browser","url":"--renderer-cmd-prefix=/tmp/evil.sh"})", "起始页必须是 http:// 或 https:// 开头的完整网址"},
        {R"({"app":"/opt/browser","url":"file:///etc/shadow"})", "起始页必须是 http:// 或 https:// 开头的完整网址"},
        {R"({"app":"/opt/browser","url":""})", "起始页必须是 http:// 或 https:// 开头的完整网址"},
        {R"({"app":"/opt/browser","url":"https://"})", "起始页网址缺少主机名"},
        {R"({"app":"/opt/browser","url":"http://user@:80/"})", "起始页网址缺少主机名"},
        {R"({"app":"/opt/browser","url":"https://a b/"})", "起始页地址含有空白或控制字符"},
        {R"({"app":"/opt/browser","url":"https://a/\n--x"})", "起始页地址含有空白或控制字符"},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(reply_body(post(server, "/api/launch", r.body)),
                  std::string(R"({"message":"启动应用程序失败: )") + r.reason + R"(","success":false})")
            << r.body;
    }
    // With no known requester the launch is refused; it does not fall back to the rights of the
    // service.
    sniffer->requester.reset();
    EXPECT_EQ(reply_body(post(server, "/api/launch", R"({"app":"/opt/browser"})")),
              R"({"message":"启动应用程序失败: 无法确定发起请求的进程，已拒绝启动","success":false})");
    // Still the single start from the beginning of the test: neither the refused pages nor the
    // unknown requester started a program.
    EXPECT_EQ(launcher->started.size(), 1u);
}

// A flood of launch requests is answered, not turned into a flood of
// programs: past four at once the launcher says it is busy.
TEST_F(SystemRoutes, LaunchesBeyondFourAtOnceAreRefused) {
    launcher->files = {"/opt/browser"};
    // Guards waiting and release, which the test thread shares with the threads that run the
    // launches.
    std::mutex mu;
    std::condition_variable cv;
    int waiting = 0;
    bool release = false;
    // Holds each launch inside its start until the test releases it, so that four are in progress
    // at once. The limit of 20 seconds keeps a failed test from hanging for good.
    launcher->while_starting = [&] {
        std::unique_lock lock(mu);
        ++waiting;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    };
    auto o = options();
    // More threads than the four launches that are held, so the fifth request finds a free one and
    // reaches the launcher's limit. With just four it would queue behind the held launches instead
    // of being refused.
    o.blocking = std::make_shared<base::BlockingPool>(8);
    testing::RunningServer server(dir.path(), o, 0, sniffer);
    std::vector<std::thread> held;
    // Sized before the threads start, so each writes its own element and the vector is not resized
    // under them.
    std::vector<std::string> replies(4);
    for (std::size_t i = 0; i < 4; ++i)
        held.emplace_back([&, i] { replies[i] = reply_body(post(server, "/api/launch", R"({"app":"/opt/browser"})")); });
    {
        std::unique_lock lock(mu);
        // The fifth request may go out only once all four are inside their start; sent earlier, it
        // could take one of the four places itself.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting == 4; }));
    }
    // Answered while the other four are still held, which shows that the refusal does not wait for
    // a place to become free.
    EXPECT_EQ(reply_body(post(server, "/api/launch", R"({"app":"/opt/browser"})")),
              R"({"message":"启动应用程序失败: 同时进行的启动请求过多，请稍后再试","success":false})");
    {
        // Set under the lock, so that a launch between testing the flag and going to sleep cannot
        // miss the wake-up that follows.
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    // The replies are complete, and may be read without a lock, only after the join.
    for (auto& t : held) t.join();
    for (const auto& r : replies) EXPECT_NE(r.find(R"("success":true)"), std::string::npos) << r;
    EXPECT_EQ(launcher->started.size(), 4u);
}

TEST_F(SystemRoutes, CheckUpdateWithoutAServerAnswersFromTheBuiltInValues) {
    testing::RunningServer server(dir.path(), options(), 0, sniffer);
    // Both spellings of the path lead to the same answer, with GET or POST and with a query string
    // attached. Nothing answers at the update address and the folder holds no manifest, so the
    // body is the one for no manifest.
    for (const char* request : {"GET /api/system/check_update HTTP/1.1\r\n\r\n",
                                "POST /api/system/check_updates?x=1 HTTP/1.1\r\n\r\n"}) {
        EXPECT_EQ(reply_body(testing::exchange(server.port(), request)),
                  check_update_body(std::nullopt, "1.6.1"));
    }
}

// The SHA-256 of "abc".
constexpr const char* kAbcHash = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

// Without a signer the manifest stays unsigned. The default version 1.7.0 is above the running
// 1.6.1, so a test that is not about versions is not refused because of them.
std::string manifest_with_hash(const std::string& sha256, const testing::UpdateSigner* signer = nullptr,
                               const std::string& version = "1.7.0") {
    return testing::update_manifest_json(R"("sha256":")" + sha256 + "\"", signer, "", version);
}

// The check announces a release only from a manifest signed by the release
// key: a local copy kept unsigned (by an earlier version, or put there by
// whoever could) answers as no manifest does.
TEST_F(SystemRoutes, CheckUpdateAnnouncesOnlyASignedRelease) {
    testing::RunningServer server(dir.path(), options(), 0, sniffer);
    struct Case {
        const char* name;
        std::string manifest;
        bool announced;
    } cases[] = {
        {"unsigned", manifest_with_hash(kAbcHash), false},
        {"signed by another key", manifest_with_hash(kAbcHash, &other_key), false},
        {"signed", manifest_with_hash(kAbcHash, &release), true},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same file while the server runs, so the manifest has to be read
        // again for each check.
        dir.write("update_manifest.json", c.manifest);
        const std::string body = reply_body(testing::exchange(server.port(), testing::get_request("/api/system/check_update")));
        if (c.announced) {
            EXPECT_NE(body.find(R"("has_update":true,"latest_version":"1.7.0")"), std::string::npos) << c.name << body;
        } else {
            // The whole body is compared, so an ignored manifest cannot show through in any field.
            EXPECT_EQ(body, check_update_body(std::nullopt, "1.6.1")) << c.name;
        }
    }
}

// An upgrade goes ahead only with a replacement whose hash the manifest
// gives, of a release newer than the running one (check_update's order);
// until then nothing is stopped, recorded or restarted, and the reply says
// why.
TEST_F(SystemRoutes, UpgradeOnlyWithAVerifiedReplacement) {
    testing::RunningServer server(dir.path(), options(), 0, sniffer);
    const auto version_file = [this] { return dir.read("version.json"); };
    const std::string first_version = version_file();
    // The content is "abc", whose hash is kAbcHash, so a manifest with that hash matches this
    // file.
    dir.write("dist/update-server/corvanta-gui", "abc");
    struct Case {
        const char* name;
        std::optional<std::string> manifest;
        const char* reason;
    } cases[] = {
        {"no manifest", std::nullopt, "未能获取更新清单"},
        {"no hash", std::string(R"({"latest_version":"1.7.0"})"), "更新清单未提供 SHA-256 校验值，已拒绝安装"},
        {"unsigned", manifest_with_hash(kAbcHash), "更新清单没有有效的发布签名，已拒绝安装"},
        {"another hash", manifest_with_hash(std::string(64, 'A'), &release),
         "更新文件的 SHA-256 与更新清单不符，已拒绝安装"},
        {"the running release", manifest_with_hash(kAbcHash, &release, "1.6.1"),
         "更新清单的版本 1.6.1 不高于正在运行的版本 1.6.1，已拒绝安装"},
        {"an older release", manifest_with_hash(kAbcHash, &release, "1.6.0"),
         "更新清单的版本 1.6.0 不高于正在运行的版本 1.6.1，已拒绝安装"},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // Removes the manifest of the case before, so that a case without one really has none. The
        // form with an error code does not throw.
        fs::remove(dir.path() / "update_manifest.json", ec);
        if (c.manifest) dir.write("update_manifest.json", *c.manifest);
        EXPECT_EQ(reply_body(post(server, "/api/system/upgrade", "")),
                  std::string(R"({"message":"Corvanta 更新失败: )") + c.reason +
                      R"(","restarting":false,"success":false,"version":"1.6.1"})")
            << c.name;
        // After each refusal the recorded version is unchanged, the process has seen no action and
        // the replacement is still in its place, ready for a later attempt.
        EXPECT_EQ(version_file(), first_version) << c.name;
        EXPECT_TRUE(process->events().empty()) << c.name;
        EXPECT_TRUE(fs::exists(dir.path() / "dist/update-server/corvanta-gui")) << c.name;
    }

    // Verified, but the hand-over cannot start: the version stays.
    dir.write("update_manifest.json", manifest_with_hash(kAbcHash, &release));
    process->start_error = "No such file or directory (os error 2)";
    EXPECT_EQ(reply_body(post(server, "/api/system/upgrade", "")),
              R"x({"message":"Corvanta 更新失败: 无法启动更新程序: No such file or directory (os error 2)",)x"
              R"("restarting":false,"success":false,"version":"1.6.1"})");
    EXPECT_EQ(version_file(), first_version);

    // The retry uses the same manifest and the same replacement, so the failed hand-over must have
    // left both usable.
    process->start_error.reset();
    EXPECT_EQ(reply_body(post(server, "/api/system/upgrade", "")),
              R"({"message":"Corvanta v1.7.0 更新已完成，正在重新启动应用...","restarting":true,"success":true,)"
              R"("version":"1.7.0"})");
    // Compared as exact text, including the indentation by two spaces and the missing line break
    // at the end.
    EXPECT_EQ(version_file(), "{\n  \"version\": \"1.7.0\",\n  \"updated_at\": \"2026-10-14 15:08:00\"\n}");
    // The status names the new version at once, although the same server is still answering.
    EXPECT_NE(reply_body(testing::exchange(server.port(), testing::get_request("/api/status"))).find(
                  "\"version\":\"1.7.0\""),
              std::string::npos);
    // The last recorded start is the one that belongs to the successful attempt.
    auto start = process->starts().back();
    EXPECT_EQ(start.program, "/bin/sh");
    EXPECT_EQ(start.dir, dir.path());
    // The script receives the expected hash next to the path of the replacement, so the value from
    // the manifest travels with the hand-over.
    EXPECT_NE(start.args.at(1).find("/dist/update-server/corvanta-gui'; expected='" + std::string(kAbcHash) + "';"),
              std::string::npos)
        << start.args.at(1);
}

// A full disk or a read-only folder: a save the API cannot write is
// reported in its route's failure form, never as a success (here a folder
// stands where each file should be, which stops root as well). A failover
// setting is live all the same; an upgrade whose version cannot be
// recorded installs and restarts nothing.
TEST_F(SystemRoutes, ASaveThatCannotBeWrittenIsReportedAsAFailure) {
    for (const char* name : {"theme.json", "failover_settings.json", "version.json"})
        fs::create_directories(dir.path() / name);
    // A plain file takes the folder's name, so the folder for the entry cannot be made below it.
    dir.write("xdg/autostart", "a file where the entry's folder should be");
    dir.write("dist/update-server/corvanta-gui", "abc");
    dir.write("update_manifest.json", manifest_with_hash(kAbcHash, &release));
    testing::RunningServer server(dir.path(), options(), 0, sniffer);
    struct Case {
        const char* path;
        const char* body;
        // Only the beginning and the end of a reply are compared, because the text between them is
        // the system's own error message.
        std::string starts;
        std::string ends;
    } cases[] = {
        {"/api/system/theme", R"({"theme":"dark"})", R"({"success":false,"message":"主题未能保存到 theme.json: )", "\"}"},
        {"/api/failover/settings", R"({"enabled":false})",
         R"({"success":false,"message":"更改已实时生效，但未能写入 failover_settings.json: )", "\"}"},
        {"/api/system/autostart", R"({"enabled":true})", R"({"message":"开机自启未能开启: )", R"(","success":false})"},
        {"/api/system/upgrade", "", R"({"message":"Corvanta 更新失败: 无法写入 version.json: )",
         R"(","restarting":false,"success":false,"version":"1.6.1"})"},
    };
    for (const auto& c : cases) {
        const std::string reply = reply_body(post(server, c.path, c.body));
        EXPECT_TRUE(reply.starts_with(c.starts)) << c.path << ": " << reply;
        EXPECT_TRUE(reply.ends_with(c.ends)) << c.path << ": " << reply;
    }
    // The setting was not written, yet it reads back as false: the change took effect in memory
    // before the save failed.
    EXPECT_NE(reply_body(testing::exchange(server.port(), testing::get_request("/api/failover/settings")))
                  .find(R"("enabled":false)"),
              std::string::npos);
    // The upgrade stopped at the version file: no process action followed, and the status still
    // names the old version.
    EXPECT_TRUE(process->events().empty());
    EXPECT_NE(reply_body(testing::exchange(server.port(), testing::get_request("/api/status"))).find(
                  "\"version\":\"1.6.1\""),
              std::string::npos);
}

// Built without a release key, the program can verify no manifest: it
// announces no release and installs nothing, and says why.
TEST_F(SystemRoutes, WithoutABuiltInKeyNothingIsInstalled) {
    auto o = options();
    o.update_key = "";
    testing::RunningServer server(dir.path(), o, 0, sniffer);
    dir.write("dist/update-server/corvanta-gui", "abc");
    // Correctly signed, with a matching file beside it, so the missing key is the only reason left
    // for a refusal.
    dir.write("update_manifest.json", manifest_with_hash(kAbcHash, &release));
    EXPECT_EQ(reply_body(testing::exchange(server.port(), testing::get_request("/api/system/check_update"))),
              check_update_body(std::nullopt, "1.6.1"));
    EXPECT_EQ(reply_body(post(server, "/api/system/upgrade", "")),
              R"({"message":"Corvanta 更新失败: 此版本未内置更新签名公钥，不会安装任何更新",)"
              R"("restarting":false,"success":false,"version":"1.6.1"})");
    EXPECT_TRUE(process->events().empty());
}

TEST_F(SystemRoutes, RestartOfACommandLineHostKeepsItsArgumentsAndItNeverUpgrades) {
    auto o = options();
    // Having restart arguments is what makes this a command-line host; the other tests leave them
    // unset and are treated as the desktop program.
    o.restart_arguments = std::vector<std::string>{"gui"};
    testing::RunningServer server(dir.path(), o, 0, sniffer);
    // This manifest is unsigned, but the reply names the command-line mode, so that refusal comes
    // before the signature is looked at.
    dir.write("update_manifest.json", manifest_with_hash(kAbcHash));
    dir.write("corvanta-gui", "abc");
    const std::string version_before = dir.read("version.json");
    EXPECT_EQ(reply_body(post(server, "/api/system/upgrade", "")),
              R"({"message":"Corvanta 更新失败: 命令行模式不会替换自身程序，请通过桌面程序在线更新",)"
              R"("restarting":false,"success":false,"version":"1.6.1"})");
    EXPECT_EQ(dir.read("version.json"), version_before);
    EXPECT_TRUE(process->events().empty());

    EXPECT_EQ(reply_body(post(server, "/api/system/restart", "")),
              R"({"message":"正在平滑重启 Corvanta...","restarting":true,"success":true})");
    // The restart goes through a script here, whose last step replaces the shell with the program
    // and passes the saved argument on in quotes.
    EXPECT_TRUE(process->starts().at(0).args.at(1).ends_with("exec \"$exe\" 'gui'"));
}

// Where the system can, a command-line host starts afresh in its own process
// after the clean-up: no script is started that would run it on elsewhere.
TEST_F(SystemRoutes, RestartOfACommandLineHostIsInPlaceWhereTheSystemCan) {
    process->in_place = true;
    auto o = options();
    // The last argument contains a space and must reach the new start as one element of the list.
    o.restart_arguments = std::vector<std::string>{"run", "--config", "my config.yaml"};
    testing::RunningServer server(dir.path(), o, 0, sniffer);
    EXPECT_EQ(reply_body(post(server, "/api/system/restart", "")),
              R"({"message":"正在平滑重启 Corvanta...","restarting":true,"success":true})");
    // The reply goes out before the restart, so the events may be read only after the end has been
    // reached.
    ASSERT_TRUE(process->wait_for_end());
    // The order matters: a restart in place replaces the running program, so nothing could be
    // cleaned up after it.
    EXPECT_EQ(process->events(), (std::vector<std::string>{"clean-up", "restart in place run --config my config.yaml"}));
    EXPECT_TRUE(process->starts().empty());
}

TEST_F(SystemRoutes, ExitRepliesAndEndsAfterTheCleanUp) {
    testing::RunningServer server(dir.path(), options(), 0, sniffer);
    EXPECT_EQ(reply_body(post(server, "/api/system/exit", "")),
              R"({"message":"正在清理路由并安全退出 Corvanta...","success":true})");
    // As with a restart, the client has its answer before the process ends, so the test must wait
    // here before it reads the events.
    ASSERT_TRUE(process->wait_for_end());
    EXPECT_EQ(process->events(), (std::vector<std::string>{"clean-up", "end 0"}));
}

}  // namespace
}  // namespace corvanta::control
