// The tray's rule reload with the control API's real state, real probes of
// loopback peers and the runtime's real dispatcher slot.
#include "apps/host/config_reload.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "base/async_rwlock.hpp"
#include "base/snapshot_slot.hpp"
#include "control/api_server.hpp"
#include "control/state/config_store.hpp"
#include "engine/runtime.hpp"
#include "fakes/fake_process_sniffer.hpp"
#include "health/failover_manager.hpp"
#include "proxy/dispatcher.hpp"
#include "router/rule_engine.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/loopback_peers.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::apps::host {
namespace {

using health::ProxyNodeStatus;

// The adapter and DNS sections at their defaults.
constexpr const char* kHead = "tun: {}\ndns: {}\n";

// An outbound as config.yaml spells it: these tests edit the file's text by
// hand, as a user would, rather than write a configuration record.
std::string socks_entry(const std::string& tag, std::uint16_t port) {
    // The indent places the entry under a list key and the last line ends in a newline, so entries
    // can be joined with a plain +.
    return "  - tag: " + tag + "\n    protocol:\n      type: Socks5\n      server: 127.0.0.1\n      port: " +
           std::to_string(port) + "\n";
}

// The name serves twice, as the rule's name and as its program: "appA" matches appA.exe. The
// outbound is a tag from socks_entry or "direct"; nothing here checks that such a tag is in the
// file.
std::string rule(const std::string& name, const std::string& outbound) {
    return "  - name: " + name + "\n    applications: [" + name + ".exe]\n    outbound: " + outbound + "\n";
}

std::string config_text(const std::string& outbounds, const std::string& rules) {
    // An empty part is written as an explicit empty list, because a key with nothing under it
    // reads as null in YAML, not as a list.
    return std::string(kHead) + (outbounds.empty() ? "outbounds: []\n" : "outbounds:\n" + outbounds) +
           (rules.empty() ? "rules: []\n" : "rules:\n" + rules);
}

// A SOCKS5 server that answers each greeting (05 00) only once released.
class HeldSocksPeer {
public:
    HeldSocksPeer()
        : server_([this](asio::ip::tcp::socket& s) {
              // A greeting with one method is three bytes long: the version, the number of methods
              // and the method.
              std::uint8_t greeting[3];
              // Passed to both calls so that a client that hangs up early, say after a probe's
              // time limit, gives an error code rather than an exception in the server's thread.
              std::error_code ec;
              asio::read(s, asio::buffer(greeting), ec);
              // Set before the wait, so a test that sees it knows that a probe has connected and
              // is still without its answer.
              reached_.store(true);
              released_.wait();
              const std::uint8_t reply[2] = {0x05, 0x00};
              asio::write(s, asio::buffer(reply), ec);
          }),
          released_(release_.get_future().share()) {}
    // Lets go of a handler still waiting when a test ends without having called release().
    ~HeldSocksPeer() { release(); }
    std::uint16_t port() const { return server_.port(); }
    bool reached() const { return reached_.load(); }
    void release() {
        // A promise takes its value once and throws on a second try. The exchange lets only the
        // first call through, so a test may release the peer and the destructor may do so again.
        if (!released_once_.exchange(true)) release_.set_value();
    }

private:
    testing::ThreadedServer server_;
    std::promise<void> release_;
    // Shared, so that several connections can wait on the one release.
    std::shared_future<void> released_;
    std::atomic<bool> reached_{false};
    std::atomic<bool> released_once_{false};
};

// Runs reload_rules_thread against the state of a real ApiServer that works in a temporary folder.
// A test puts its settings file in place, calls start() with a first configuration, rewrites
// config.yaml, reloads, and reads the outcome through the helpers below.
class Reload : public ::testing::Test {
protected:
    void start(const std::string& config, health::ProbeLimits limits = {std::chrono::milliseconds(1000),
                                                                         std::chrono::milliseconds(1000)}) {
        // Written before the server is created, so that the server starts on this configuration.
        folder.write("config.yaml", config);
        control::ApiServer::Options options;
        options.work_dir = folder.path();
        options.probe_limits = limits;
        auto made = control::ApiServer::create(std::make_shared<testing::FakeProcessSniffer>(), 0, options);
        ASSERT_TRUE(made);
        // A test may call start() again, as the loop over bad files does; the new server and its
        // state then replace the former ones.
        server = std::move(*made);
        state = server->state();
    }

    std::vector<ProxyNodeStatus> nodes() { return testing::run_coroutine(state->failover->nodes()); }
    proto::CorvantaConfig config() {
        // The state is a parameter, not a capture: a coroutine keeps its parameters in its own
        // frame, whereas captures live in the lambda object, which is only a temporary here.
        return testing::run_coroutine([](std::shared_ptr<control::ApiState> s) -> asio::awaitable<proto::CorvantaConfig> {
            auto c = co_await s->config->config.read();
            // Returns a copy, so a configuration taken before a reload can be compared with the
            // one after it.
            co_return *c;
        }(state));
    }
    std::vector<std::string> rule_names() {
        std::vector<std::string> names;
        for (const auto& r : state->rule_engine->load()->rules()) names.push_back(r.name);
        return names;
    }
    // Returns the dispatcher of this moment. The pointer keeps it alive after a replacement, and
    // comparing two such pointers tells whether a replacement took place.
    std::shared_ptr<const proxy::OutboundDispatcher> dispatcher() { return state->runtime->dispatcher()->load(); }
    // Runs one round of probes to its end. The result is dropped because the tests read the
    // outcome from nodes().
    void probe_once() { (void)testing::run_coroutine(state->failover->test_all_nodes()); }

    // Declared first, so it is destroyed last and outlives the server that works in it.
    testing::TempFolder folder;
    std::shared_ptr<control::ApiServer> server;
    std::shared_ptr<control::ApiState> state;
};

// A file that does not load changes nothing, and says why: logged as a
// warning with the file's name, and returned for the desktop program to show.
TEST_F(Reload, AFileThatDoesNotReadChangesNothingAndSaysWhy) {
    const auto original = config_text(socks_entry("a", testing::closed_loopback_port()), rule("appA", "a"));
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no config.yaml
        const char* reason;               // the error's root cause holds this
    };
    // The first four rows fail at successive stages: opening the file, its encoding (the byte ff
    // never occurs in UTF-8), the YAML syntax, and the sections a configuration must have.
    const Case cases[] = {
        {"no file", std::nullopt, "No such file"},
        {"not UTF-8", std::string("outbounds: [\xff\xfe]\n"), "UTF-8"},
        {"YAML error", std::string("tun: [unclosed\n"), "line"},
        {"not a configuration", std::string("tun: {}\n"), "missing field `dns`"},
        {"a folder", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // Each row starts over from the good file, since the row before has replaced and then
        // removed it.
        start(original);
        // Taken before the file is spoiled, so the checks at the end compare with what was really
        // in use.
        const auto rules_before = state->rule_engine->load();
        const auto config_before = config();
        const auto nodes_before = nodes();
        const auto dispatcher_before = dispatcher();
        std::filesystem::remove(folder.path() / "config.yaml");
        if (c.file) folder.write("config.yaml", *c.file);
        // This row has no file text either, so its name sets it apart from "no file": a folder
        // takes the file's place.
        if (std::string(c.name) == "a folder") std::filesystem::create_directory(folder.path() / "config.yaml");

        // Begun after start(), so that records from the server's creation do not count towards the
        // single warning.
        testing::LogCapture logs;
        const auto reloaded = reload_rules_thread(state);
        ASSERT_FALSE(reloaded) << c.name;
        const std::string file = (folder.path() / "config.yaml").string();
        // The outer message names the full path and says that rules and outbounds stay as they
        // were; the cause is looked for in the one-line form.
        EXPECT_EQ(reloaded.error().message(), "重新加载配置文件 " + file + " 失败，当前规则与出站保持不变") << c.name;
        EXPECT_NE(reloaded.error().one_line().find(c.reason), std::string::npos) << c.name << ": " << reloaded.error().one_line();
        const auto warned = logs.records("corvanta_gui");
        ASSERT_EQ(warned.size(), 1u) << c.name << ": " << ::testing::PrintToString(logs.records());
        EXPECT_EQ(warned[0].level, spdlog::level::warn) << c.name;
        EXPECT_NE(warned[0].text.find(file), std::string::npos) << c.name << ": " << warned[0].text;
        EXPECT_EQ(state->rule_engine->load(), rules_before) << c.name;
        EXPECT_EQ(config(), config_before) << c.name;
        EXPECT_EQ(nodes(), nodes_before) << c.name;
        // Compares pointers, so even a rebuilt dispatcher with the same content would fail.
        EXPECT_EQ(dispatcher(), dispatcher_before) << c.name;
        // Clears away a file or a folder of this name alike.
        std::filesystem::remove_all(folder.path() / "config.yaml");
    }
}

// The reload takes up the file the service runs on (`corvanta run
// --config`), not "config.yaml" of the working folder.
TEST_F(Reload, TheFileTheServiceRunsOn) {
    // A decoy: if the reload read the working folder's file, "appWrong" would turn up in the
    // names.
    folder.write("config.yaml", config_text("", rule("appWrong", "direct")));
    const auto other = folder.write("other.yaml", config_text("", rule("appA", "direct")));
    // Built by hand because start() sets no config_file.
    control::ApiServer::Options options;
    options.work_dir = folder.path();
    options.config_file = other;
    auto made = control::ApiServer::create(std::make_shared<testing::FakeProcessSniffer>(), 0, options);
    ASSERT_TRUE(made);
    server = std::move(*made);
    state = server->state();
    // Rewritten once the server is running, so "appOther" can only come from the reload, while
    // "appA" would mean that nothing was reloaded.
    folder.write("other.yaml", config_text("", rule("appOther", "direct")));
    ASSERT_TRUE(reload_rules_thread(state));
    EXPECT_EQ(rule_names(), (std::vector<std::string>{"appOther"}));
}

TEST_F(Reload, RulesConfigurationNodesAndDispatcherFollowTheFile) {
    // One peer that answers and one closed port give an online and an offline node in the same
    // reload.
    testing::GreetingPeer answering({0x05, 0x00});
    const std::uint16_t closed = testing::closed_loopback_port();
    // In place before start(), so that the server comes up with these settings.
    folder.write("failover_settings.json", R"({"enabled":false,"auto_ping":false,"strategy":"lowest_latency"})");
    start(config_text(socks_entry("a", closed), rule("appA", "a")));

    // Nothing of the first configuration remains: tag "a" and rule "appA" are gone. As "b" is
    // listed first, it must become the rules' default, the dispatcher's default and the active
    // node.
    folder.write("config.yaml", config_text(socks_entry("b", answering.port()) + socks_entry("c", closed),
                                            rule("appB", "b") + rule("appC", "c")));
    testing::LogCapture logs;
    ASSERT_TRUE(reload_rules_thread(state));

    EXPECT_EQ(rule_names(), (std::vector<std::string>{"appB", "appC"}));
    EXPECT_EQ(state->rule_engine->load()->default_outbound(), "b");
    const auto cfg = config();
    ASSERT_EQ(cfg.outbounds.size(), 2u);
    EXPECT_EQ(cfg.outbounds[0].tag, "b");
    EXPECT_EQ(dispatcher()->default_tag(), "b");
    EXPECT_TRUE(dispatcher()->get("c"));
    // Probed although auto_ping is off; the first proxy outbound is primary.
    const auto after = nodes();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].tag, "b");
    EXPECT_TRUE(after[0].active);
    EXPECT_EQ(after[0].status, "online");
    EXPECT_TRUE(after[0].latency_ms);
    EXPECT_EQ(after[1].status, "offline");
    // This text stands for a node still waiting for its test, so "c" must have lost it even though
    // its probe failed.
    EXPECT_NE(after[1].last_checked, "待测速");
    EXPECT_EQ(logs.texts("corvanta_gui"),
              (std::vector<std::string>{"成功从 config.yaml 重新加载分流规则库、容灾节点与出站调度器！"}));
}

TEST_F(Reload, MeasurementsCarryOverOnlyForTheSameTagServerAndPort) {
    const std::uint16_t closed = testing::closed_loopback_port();
    const std::uint16_t other_closed = testing::closed_loopback_port();
    folder.write("failover_settings.json", R"({"enabled":false,"auto_ping":true,"strategy":"lowest_latency"})");
    start(config_text(socks_entry("same", closed) + socks_entry("moved", closed), ""));
    probe_once();  // both offline, one failure each

    // "moved" keeps its tag and server and changes only its port, which is enough to make it a new
    // node. The reload probes once more, so "same" goes from 1 failure to 2, while "moved" starts
    // at 0 and ends at 1.
    folder.write("config.yaml", config_text(socks_entry("same", closed) + socks_entry("moved", other_closed), ""));
    ASSERT_TRUE(reload_rules_thread(state));
    const auto after = nodes();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].fail_count, 2u);  // carried over, then failed again
    EXPECT_EQ(after[1].fail_count, 1u);  // a new endpoint starts afresh
}

TEST_F(Reload, WithoutOutboundsTheDefaultIsDirectAndTheFallBackNodeIsWatched) {
    start(config_text(socks_entry("a", testing::closed_loopback_port()), rule("appA", "a")));
    // "direct" needs no entry of its own, so a rule may name it although the list of outbounds is
    // empty.
    folder.write("config.yaml", config_text("", rule("appA", "direct")));
    ASSERT_TRUE(reload_rules_thread(state));
    EXPECT_EQ(state->rule_engine->load()->default_outbound(), "direct");
    EXPECT_EQ(dispatcher()->default_tag(), "direct");
    const auto after = nodes();
    ASSERT_EQ(after.size(), 1u);
    // This node is not in the file. With no proxy outbound to watch, the reload puts it in, and it
    // counts as the active one.
    EXPECT_EQ(after[0].tag, "local-socks");
    EXPECT_EQ(after[0].server, "127.0.0.1");
    EXPECT_EQ(after[0].port, 10808);
    EXPECT_TRUE(after[0].active);
}

TEST_F(Reload, NewOutboundsAreInPlaceBeforeTheProbesRun) {
    HeldSocksPeer held;
    // The limits are wider than the one second start() uses by default, so the held probe does not
    // give up while the checks below run.
    start(config_text(socks_entry("old", testing::closed_loopback_port()), rule("appOld", "old")),
          {std::chrono::milliseconds(2000), std::chrono::milliseconds(20000)});
    folder.write("config.yaml", config_text(socks_entry("fresh", held.port()), rule("appFresh", "fresh")));

    std::atomic<bool> done{false};
    // The reload returns only after its probes, so it needs a thread of its own while this one
    // looks at the state.
    std::thread reload([&] {
        EXPECT_TRUE(reload_rules_thread(state));
        done.store(true);
    });
    // The probe of "fresh" waits for the held peer; meanwhile the rules, the
    // configuration and the dispatcher are already the new ones.
    for (int i = 0; i < 500 && !held.reached(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above waits up to 5 seconds, 500 rounds of 10 ms, for the probe to connect.
    ASSERT_TRUE(held.reached());
    EXPECT_EQ(rule_names(), (std::vector<std::string>{"appFresh"}));
    EXPECT_EQ(config().outbounds.front().tag, "fresh");
    EXPECT_TRUE(dispatcher()->get("fresh"));
    EXPECT_EQ(dispatcher()->default_tag(), "fresh");
    // Shows that the checks above were made while the reload was still inside its probes.
    EXPECT_FALSE(done.load());
    // Has to come before join(): the reload is waiting for the very answer that this sends.
    held.release();
    reload.join();
    EXPECT_EQ(nodes().front().status, "online");
}

TEST_F(Reload, ASwitchTheProbesMakeBecomesTheFirstOutbound) {
    testing::GreetingPeer backup({0x05, 0x00});
    const std::uint16_t dead = testing::closed_loopback_port();
    // Failover is enabled here, which allows the probes to switch away from a dead primary.
    folder.write("failover_settings.json", R"({"enabled":true,"auto_ping":false,"strategy":"lowest_latency"})");
    start(config_text(socks_entry("old", dead), ""));

    // "primary" is listed first but its port is closed, so it is put in place as the first
    // outbound and then found offline. "backup" answers, and the switch moves it to the front of
    // the configuration, the rules and the dispatcher.
    folder.write("config.yaml",
                 config_text(socks_entry("primary", dead) + socks_entry("backup", backup.port()), rule("appP", "primary")));
    ASSERT_TRUE(reload_rules_thread(state));

    const auto cfg = config();
    ASSERT_EQ(cfg.outbounds.size(), 2u);
    EXPECT_EQ(cfg.outbounds[0].tag, "backup");
    EXPECT_EQ(state->rule_engine->load()->default_outbound(), "backup");
    EXPECT_EQ(dispatcher()->default_tag(), "backup");
    // The switch is written back to config.yaml as well, so loading the file again gives "backup"
    // first.
    const auto saved = proto::CorvantaConfig::from_yaml(folder.read("config.yaml"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->outbounds.front().tag, "backup");
    const auto after = nodes();
    ASSERT_EQ(after.size(), 2u);
    // The nodes stay in the order of the file that was read, unlike the outbounds, so the active
    // one is the second.
    EXPECT_TRUE(after[1].active);
    // The whole reload records a single switch.
    EXPECT_EQ(testing::run_coroutine(state->failover->events()).size(), 1u);
}

}  // namespace
}  // namespace corvanta::apps::host
