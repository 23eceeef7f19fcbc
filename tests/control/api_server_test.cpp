// The control API over real loopback connections: framing as a client sees
// it, the route table's matching, the status and information bodies, the
// theme route and the refusal of foreign sites.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/blocking_pool.hpp"
#include "control/server/http_framing.hpp"
#include "control/server/http_replies.hpp"
#include "control/server/request_origin_check.hpp"
#include "engine/runtime.hpp"
#include "fakes/fake_process_sniffer.hpp"
#include "server_fixture.hpp"
#include "support/planted_file.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::control {
namespace {

namespace fs = std::filesystem;
using testing::exchange;
using testing::get_request;
using testing::post_request;
using testing::reply_body;

const std::string kJsonHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n";

class ApiServerTest : public ::testing::Test {
protected:
    ApiServerTest() {
        // A node list whose only node refuses at once keeps the start-up
        // probe pass quiet.
        dir.write("config.yaml", "tun: {}\ndns: {}\noutbounds:\n  - tag: direct\n    protocol:\n      type: Direct\n"
                                 "rules:\n  - name: LAN\n    target_ips: [\"10.0.0.0/8\"]\n    outbound: direct\n");
        server = std::make_unique<testing::RunningServer>(dir.path(), ApiServer::Options{}, 3);
        server->commands().respond_with([](const base::Command& c) -> base::Result<base::CommandOutput> {
            if (c.program == "gsettings") return base::CommandOutput{0, "'manual'\n", ""};
            return base::Error("not found");
        });
    }
    std::uint16_t port() const { return server->port(); }

    testing::TempFolder dir;
    std::unique_ptr<testing::RunningServer> server;
};

TEST_F(ApiServerTest, FixedRepliesAndSilentCloses) {
    struct Case {
        std::string request;
        std::string reply;
    } cases[] = {
        {"OPTIONS * HTTP/1.1\r\n\r\n", std::string(kPreflightReply)},
        {"OPTIONS /nowhere HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", std::string(kPreflightReply)},
        {"HEAD / HTTP/1.1\r\n\r\n", std::string(kNotFoundReply)},
        {"PUT /api/rules HTTP/1.1\r\n\r\n", std::string(kNotFoundReply)},
        {"get /api/status HTTP/1.1\r\n\r\n", std::string(kNotFoundReply)},
        {"POST /api/system/info HTTP/1.1\r\n\r\n", std::string(kNotFoundReply)},
        {"GET /index.htm HTTP/1.1\r\n\r\n", std::string(kNotFoundReply)},
        {"GET\r\n\r\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(exchange(port(), c.request), c.reply) << c.request;
}

TEST_F(ApiServerTest, QueryStringsAgainstExactAndPrefixRows) {
    EXPECT_EQ(exchange(port(), get_request("/api/system/info?x=1")), kNotFoundReply);
    EXPECT_TRUE(exchange(port(), get_request("/api/status?x=1")).starts_with(kJsonHead));
    EXPECT_TRUE(exchange(port(), get_request("/api/statusx")).starts_with(kJsonHead));
    EXPECT_EQ(exchange(port(), get_request("/api/system/theme?x=1")), kNotFoundReply);
}

TEST_F(ApiServerTest, StatusBodyInFieldOrder) {
    const std::string reply = exchange(port(), get_request("/api/status"));
    ASSERT_TRUE(reply.starts_with(kJsonHead)) << reply;
    EXPECT_EQ(reply_body(reply),
              "{\"running\":true,\"wintun_active\":false,\"engine_running\":false,\"version\":\"1.6.1\","
              "\"active_proxy\":\"127.0.0.1:10808\",\"active_tag\":\"direct\",\"speed_down\":\"0 B/s\","
              "\"speed_up\":\"0 B/s\",\"rules_count\":1,\"active_flows_count\":3,\"system_proxy_enabled\":true}");
    auto commands = server->commands().commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), (base::Command{"gsettings", {"get", "org.gnome.system.proxy", "mode"}}));
}

// The status counts the connections without looking for who holds them:
// on Linux that search reads the descriptors of the processes, and the
// dashboard asks for the status every 1.5 s.
TEST(StatusRoute, CountsConnectionsWithoutLookingForTheirOwners) {
    testing::TempFolder dir;
    dir.write("config.yaml", "tun: {}\ndns: {}\noutbounds:\n  - tag: direct\n    protocol:\n      type: Direct\n");
    auto sniffer = std::make_shared<testing::FakeProcessSniffer>();
    sniffer->connections.resize(4);
    std::atomic<int> lookups{0};
    sniffer->on_lookup = [&lookups] { ++lookups; };
    testing::RunningServer server(dir.path(), ApiServer::Options{}, 0, sniffer);
    for (int i = 0; i < 2; ++i) {
        const std::string body = reply_body(exchange(server.port(), get_request("/api/status")));
        EXPECT_NE(body.find("\"active_flows_count\":4,"), std::string::npos) << body;
    }
    EXPECT_EQ(sniffer->connection_counts.load(), 2);
    EXPECT_EQ(sniffer->connection_lists.load(), 0);
    EXPECT_EQ(lookups.load(), 0);
}

// Any account may poll the status: the proxy mode is read with gsettings
// at most about once a second (each read answers for a second from its
// start), and a switch made through the API shows at the next poll.
TEST_F(ApiServerTest, StatusReadsTheProxyModeAtMostOnceASecondAndAfterASwitch) {
    std::atomic<bool> manual = true;
    server->commands().respond_with([&manual](const base::Command& c) -> base::Result<base::CommandOutput> {
        if (c.args.size() == 4 && c.args[0] == "set" && c.args[2] == "mode") manual = c.args[3] == "'manual'";
        if (c.args.size() == 3 && c.args[0] == "get")
            return base::CommandOutput{0, manual ? "'manual'\n" : "'none'\n", ""};
        return base::CommandOutput{};
    });
    const base::Command query{"gsettings", {"get", "org.gnome.system.proxy", "mode"}};
    const auto reads = [this, &query] {
        const auto ran = server->commands().commands();
        return std::count(ran.begin(), ran.end(), query);
    };
    server->commands().clear();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
        const std::string body = reply_body(exchange(port(), get_request("/api/status")));
        ASSERT_NE(body.find("\"system_proxy_enabled\":true}"), std::string::npos) << body;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LE(reads(), seconds.count() + 1) << "in " << seconds.count() << " s";

    const std::string off = reply_body(exchange(port(), post_request("/api/system_proxy", R"({"enabled":false})")));
    EXPECT_NE(off.find("\"success\":true"), std::string::npos) << off;
    const std::string body = reply_body(exchange(port(), get_request("/api/status")));
    EXPECT_NE(body.find("\"system_proxy_enabled\":false}"), std::string::npos) << body;
}

// Every account's requests wait on the control API's own blocking pool:
// however many of them hold it, the engine's decisions on new flows (owner
// lookups, the local-proxy check) find the runtime's pool free.
TEST(ApiBlockingWork, NeverHoldsUpTheEngines) {
    testing::TempFolder dir;
    dir.write("config.yaml", "tun: {}\ndns: {}\noutbounds:\n  - tag: direct\n    protocol:\n      type: Direct\n");
    ApiServer::Options options;
    options.runtime = std::make_shared<engine::Runtime>();
    testing::RunningServer server(dir.path(), options, 0);
    base::BlockingPool& api = *server.server().state()->blocking;
    base::BlockingPool& engine = *options.runtime->blocking();
    EXPECT_NE(&api, &engine);

    // Far more held jobs than the API's pool has threads, on both lanes.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < 16; ++i) {
        api.post([released] { released.wait(); });
        api.long_jobs().post([released] { released.wait(); });
    }
    std::promise<void> lookup;
    engine.post([&lookup] { lookup.set_value(); });
    const bool looked_up = lookup.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(looked_up) << "the engine's job waited behind the API's";
    EXPECT_TRUE(api.wait_idle(std::chrono::seconds(30)));
    EXPECT_TRUE(engine.wait_idle(std::chrono::seconds(30)));
}

TEST_F(ApiServerTest, SystemInfoHasSevenTextsInKeyOrder) {
    const std::string body = reply_body(exchange(port(), get_request("/api/system/info")));
    const char* keys[] = {"app_name", "build_date", "kernel_engine", "target_arch", "target_os", "version",
                          "wintun_driver"};
    std::size_t at = 0;
    for (const char* k : keys) {
        auto found = body.find(std::string("\"") + k + "\":\"", at);
        ASSERT_NE(found, std::string::npos) << k << " in " << body;
        at = found;
    }
    EXPECT_TRUE(body.starts_with("{\"app_name\":\"Corvanta\",\"build_date\":\"2026-10-14\",\"kernel_engine\":\""));
    EXPECT_TRUE(body.ends_with("\"target_arch\":\"x86_64\",\"target_os\":\"windows\",\"version\":\"1.6.1\","
                               "\"wintun_driver\":\"v0.14-WHQL\"}"));
}

TEST_F(ApiServerTest, ContentLengthRulesSeenThroughTheThemeRoute) {
    const std::string dark = "{\"theme\":\"dark\"}";  // 16 bytes
    ASSERT_EQ(dark.size(), 16u);
    struct Case {
        std::string request;
        bool close_after;
        std::string theme;
    } cases[] = {
        // The reply comes without our closing: the announced length ends the read.
        {"POST /api/system/theme HTTP/1.1\r\nCONTENT-LENGTH: +16\r\n\r\n" + dark, false, "dark"},
        {"POST /api/system/theme HTTP/1.1\nContent-Length: 16\n\n" + dark + "trailing", false, "dark"},
        // Shorter than announced, then closed: dispatched with what came.
        {"POST /api/system/theme HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + dark, true, "dark"},
        // No Content-Length line: the body is empty.
        {"POST /api/system/theme HTTP/1.1\r\n\r\n" + dark, false, "system"},
    };
    for (const auto& c : cases) {
        const std::string reply = exchange(port(), c.request, c.close_after);
        EXPECT_EQ(reply_body(reply), "{\"success\":true,\"theme\":\"" + c.theme + "\"}") << c.request;
    }
}

// White space between a header's name and its colon is refused whole
// (HTTP/1.1): a server that trimmed the name and one that did not would see
// two different requests, so neither reading may be served.
TEST_F(ApiServerTest, HeaderNameFollowedByWhiteSpaceIsABadRequest) {
    for (const char* line : {"Content-Length : 16", "Host : example.com", "Host\t: 127.0.0.1", "Origin : http://127.0.0.1"}) {
        const std::string reply =
            exchange(port(), std::string("POST /api/system/theme HTTP/1.1\r\n") + line + "\r\n\r\n{\"theme\":\"dark\"}", true);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << line << "\n" << reply;
        EXPECT_EQ(reply_body(reply), R"({"message":"请求头格式错误: 字段名与冒号之间不允许有空白","success":false})");
    }
    EXPECT_EQ(reply_body(exchange(port(), "GET /api/system/theme HTTP/1.1\r\nX-Odd:: y\r\n\r\n")),
              R"({"theme":"system"})");
}

TEST_F(ApiServerTest, HeadCapStopsReadingAndDispatchesWhatCame) {
    // A head that never ends (no blank line, the connection kept open):
    // reading stops at the head cap and the request is answered from the
    // head that came.
    const std::string head = "GET /api/system/theme HTTP/1.1\r\nX-Long: " + std::string(kHeadCap + 3 * kReadChunkSize, 'x');
    bool timed_out = true;
    const std::string reply = exchange(port(), head, false, std::chrono::seconds(10), &timed_out);
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(reply_body(reply), "{\"theme\":\"system\"}");
}

TEST_F(ApiServerTest, ThemeIsStoredAndReadBack) {
    EXPECT_EQ(reply_body(exchange(port(), get_request("/api/system/theme"))), "{\"theme\":\"system\"}");
    struct Case {
        std::string body, stored;
    } cases[] = {
        {"{\"theme\":\"dark\"}", "dark"},
        {"{\"extra\":[1,2],\"theme\":\"light\"}", "light"},
        {"[\"dark\"]", "dark"},
        {"{\"theme\":\"Dark\"}", "system"},
        {"{\"theme\":\"\"}", "system"},
        {"{\"theme\":5}", "system"},
        {"not json", "system"},
        {"{\"theme\":\"dark\",\"theme\":\"light\"}", "system"},
    };
    for (const auto& c : cases) {
        exchange(port(), post_request("/api/system/theme", c.body));
        EXPECT_EQ(dir.read("theme.json"), "{\"theme\":\"" + c.stored + "\"}") << c.body;
    }
    // A hand-written theme is answered as it is; other shapes read as system.
    dir.write("theme.json", "{\"theme\":\"sepia\",\"x\":1}");
    EXPECT_EQ(reply_body(exchange(port(), get_request("/api/system/theme"))), "{\"theme\":\"sepia\"}");
    // Read as strictly as a request body: nothing but white space after the
    // object (a NUL byte included), no key twice.
    using namespace std::string_literals;
    for (const std::string& file : {"[\"dark\"]"s, "{\"mode\":\"dark\"}"s, "{\"theme\":1}"s, "{bad"s,
                                   "{\"theme\":\"dark\"}\0junk"s, "{\"theme\":\"dark\"} x"s,
                                   "{\"theme\":\"dark\",\"theme\":\"light\"}"s}) {
        dir.write("theme.json", file);
        EXPECT_EQ(reply_body(exchange(port(), get_request("/api/system/theme"))), "{\"theme\":\"system\"}") << file;
    }
}

TEST_F(ApiServerTest, ConcurrentThemePostsNeverLeaveATornFile) {
    exchange(port(), post_request("/api/system/theme", "{\"theme\":\"dark\"}"));
    const std::string dark = "{\"theme\":\"dark\"}", light = "{\"theme\":\"light\"}";
    std::atomic<bool> writing{true};
    std::atomic<int> bad_reads{0}, reads{0};
    std::string example;
    std::thread reader([&] {
        while (writing.load()) {
            const std::string seen = dir.read("theme.json");
            ++reads;
            if (seen != dark && seen != light && bad_reads.fetch_add(1) == 0) example = seen;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 40; ++i)
                exchange(port(), post_request("/api/system/theme", (i + w) % 2 ? dark : light));
        });
    }
    for (auto& t : writers) t.join();
    writing = false;
    reader.join();
    EXPECT_EQ(bad_reads.load(), 0) << "of " << reads.load() << " reads, e.g. '" << example << "'";
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "theme.json.tmp"));
}

// A save killed between writing its temporary file and the rename leaves
// "<file>.<16 hex digits>.tmp" behind. The API removes those of its own
// files when it starts serving; anything merely named alike stays.
TEST(ApiServerStart, RemovesOnlyOurOwnStaleTemporaryFiles) {
    testing::TempFolder dir;
    const std::vector<std::string> stale = {
        "config.yaml.0123456789abcdef.tmp", "theme.json.fedcba9876543210.tmp", "version.json.00000000000000ff.tmp",
        "update_manifest.json.a0a0a0a0a0a0a0a0.tmp", "failover_settings.json.1111111111111111.tmp",
        "corvanta-gui.update.tmp.2222222222222222.tmp"};
    const std::vector<std::string> foreign = {
        "config.yaml.0123456789ABCDEF.tmp",   // not our digits
        "config.yaml.0123456789abcde.tmp",    // one digit short
        "config.yaml.0123456789abcdef0.tmp",  // one too many
        "config.yaml.0123456789abcdef.tmp~",  "config.yaml.tmp", "config.yaml.bad",
        "notes.yaml.0123456789abcdef.tmp",    // not a file of ours
        "xconfig.yaml.0123456789abcdef.tmp"};
    for (const auto& name : stale) dir.write(name, "half a save");
    for (const auto& name : foreign) dir.write(name, "someone's");
    fs::create_directory(dir.path() / "theme.json.3333333333333333.tmp");  // a folder, not a file of ours
    testing::RunningServer server(dir.path());
    // Answered only once serving began, which is after the clean-up.
    EXPECT_EQ(reply_body(exchange(server.port(), get_request("/api/system/theme"))), "{\"theme\":\"system\"}");
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
    for (const auto& name : foreign) EXPECT_EQ(dir.read(name), "someone's") << name;
    EXPECT_TRUE(fs::is_directory(dir.path() / "theme.json.3333333333333333.tmp"));
}

// Every program that serves the API opens its configuration through it: a
// file that other accounts could change is refused before anything reads
// it or writes beside it, with the file and what to do.
TEST(ApiServerStart, RefusesAConfigurationOthersCouldChange) {
    struct Case {
        const char* name;
        mode_t folder_mode;
        std::optional<mode_t> file_mode;  // none: no file
    } cases[] = {
        {"the file writable by all", 0755, 0666},
        {"no file, in a folder writable by all", 0777, std::nullopt},
    };
    for (const auto& c : cases) {
        testing::TempFolder dir;
        const auto work = dir.path() / "work";
        fs::create_directory(work);
        ASSERT_EQ(::chmod(work.c_str(), c.folder_mode), 0);
        if (c.file_mode) {
            dir.write("work/config.yaml", "tun: {}\ndns: {}\noutbounds: []\nrules: []\n");
            ASSERT_EQ(::chmod((work / "config.yaml").c_str(), *c.file_mode), 0);
        }
        ApiServer::Options options;
        options.work_dir = work;
        auto made = ApiServer::create(std::make_shared<testing::FakeProcessSniffer>(), 0, options);
        ASSERT_FALSE(made) << c.name;
        const std::string message = made.error().message();
        EXPECT_TRUE(message.starts_with("配置文件 " + (work / "config.yaml").string() + " 可被其他账户修改: "))
            << c.name << ": " << message;
        EXPECT_NE(message.find("chmod go-w"), std::string::npos) << c.name << ": " << message;
        EXPECT_FALSE(fs::exists(work / "version.json")) << c.name << ": nothing is written beside it";
    }
}

// The side files are those beside the configuration file the API runs on
// (not the working folder's), and of those only what no other account could
// have made or changed is read: a planted theme, failover setting or
// version says nothing, and the built-in values stand until the service
// writes its own.
TEST(ApiServerStart, SideFilesAreReadBesideTheConfigurationOnlyWhenTrusted) {
    const std::string version = R"({"version":"99.0.0","updated_at":"x"})";
    const std::string settings =
        R"({"enabled":false,"auto_ping":false,"check_interval_secs":15,"strategy":"priority_order","timeout_ms":2000})";
    std::vector<testing::PlantedWay> ways{{"ours", 0644, 0}};
    for (const auto& way : testing::planted_ways()) ways.push_back(way);
    for (const auto& c : ways) {
        const bool read = std::string(c.name) == "ours";
        testing::TempFolder dir;
        dir.write("conf/config.yaml", "tun: {}\ndns: {}\noutbounds: []\nrules: []\n");
        for (const auto& [name, text] : {std::pair{"theme.json", std::string(R"({"theme":"dark"})")},
                                         std::pair{"failover_settings.json", settings},
                                         std::pair{"version.json", version}}) {
            ASSERT_TRUE(testing::plant(dir.write(std::string("conf/") + name, text), c));
            // The working folder's are never the ones read.
            dir.write(std::string("work/") + name, R"({"theme":"light"})");
        }
        ApiServer::Options options;
        options.config_file = dir.path() / "conf/config.yaml";
        testing::RunningServer server(dir.path() / "work", options);
        const auto get = [&](const char* path) { return reply_body(exchange(server.port(), get_request(path))); };
        EXPECT_EQ(get("/api/system/theme"), read ? R"({"theme":"dark"})" : R"({"theme":"system"})") << c.name;
        EXPECT_EQ(get("/api/failover/settings").find("priority_order") != std::string::npos, read) << c.name;
        EXPECT_NE(get("/api/system/info").find(read ? R"("version":"99.0.0")" : R"("version":"1.6.1")"),
                  std::string::npos)
            << c.name;
        // The service's own writes take the planted files' places, and are
        // read back.
        exchange(server.port(), post_request("/api/system/theme", R"({"theme":"light"})"));
        exchange(server.port(), post_request("/api/failover/settings", R"({"strategy":"round"})"));
        EXPECT_EQ(get("/api/system/theme"), R"({"theme":"light"})") << c.name;
        struct stat st {};
        ASSERT_EQ(::stat((dir.path() / "conf/failover_settings.json").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid()) << c.name;
        EXPECT_EQ(st.st_mode & 0022, 0u) << c.name;
    }
}

TEST_F(ApiServerTest, ForeignSitesAreRefused) {
    const std::string forbidden_start = "HTTP/1.1 403 Forbidden\r\n";
    const std::string refusal = "{\"message\":\"" + std::string(kForeignRequestMessage) + "\",\"success\":false}";

    auto foreign_post = exchange(port(), post_request("/api/system/theme", "{\"theme\":\"dark\"}",
                                                      "Origin: https://evil.example\r\n"));
    EXPECT_TRUE(foreign_post.starts_with(forbidden_start)) << foreign_post;
    EXPECT_EQ(reply_body(foreign_post), refusal);
    EXPECT_EQ(dir.read("theme.json"), "") << "the refused request changed nothing";

    auto rebound = exchange(port(), "GET /api/status HTTP/1.1\r\nHost: evil.example\r\n\r\n");
    EXPECT_TRUE(rebound.starts_with(forbidden_start)) << rebound;

    auto preflight = exchange(port(), "OPTIONS /api/rules HTTP/1.1\r\nOrigin: http://evil.example\r\n\r\n");
    EXPECT_TRUE(preflight.starts_with(forbidden_start)) << preflight;

    // <img src=http://127.0.0.1:9090/api/system/check_update> on a foreign
    // page: a GET without Origin that would fetch and rewrite the manifest.
    auto image = exchange(port(), "GET /api/system/check_update HTTP/1.1\r\nHost: 127.0.0.1:" +
                                      std::to_string(port()) + "\r\nSec-Fetch-Site: cross-site\r\n\r\n");
    EXPECT_TRUE(image.starts_with(forbidden_start)) << image;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "update_manifest.json"));

    // Our own dashboard's origin is served.
    const std::string own = "Origin: http://127.0.0.1:" + std::to_string(port()) + "\r\n";
    auto own_post = exchange(port(), post_request("/api/system/theme", "{\"theme\":\"dark\"}", own));
    EXPECT_EQ(reply_body(own_post), "{\"success\":true,\"theme\":\"dark\"}");
}

TEST_F(ApiServerTest, CurlWithoutOriginIsServed) {
    const std::string cmd = "curl -s --max-time 10 -X POST -H 'Content-Type: application/json' -d '{\"theme\":\"light\"}' "
                            "http://127.0.0.1:" + std::to_string(port()) + "/api/system/theme > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(dir.read("theme.json"), "{\"theme\":\"light\"}");
}

}  // namespace
}  // namespace corvanta::control
