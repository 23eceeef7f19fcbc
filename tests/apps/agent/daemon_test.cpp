// The run service in-process: bind, serve, report the bound port to a hub
// and stop in order when the shutdown channel delivers or closes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "apps/agent/accept_pause.hpp"
#include "apps/agent/agent_daemon.hpp"
#include "fakes/fake_process_sniffer.hpp"
#include "proto/agent_report.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_peers.hpp"

namespace corvanta::apps::agent {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

TEST(AcceptPause, DoublesFrom50MsTo1SAndStartsOverAfterASuccess) {
    AcceptPause pause;
    std::vector<long> seen;
    for (int i = 0; i < 7; ++i) seen.push_back(pause.after_failure().count());
    EXPECT_EQ(seen, (std::vector<long>{50, 100, 200, 400, 800, 1000, 1000}));
    pause.after_success();
    EXPECT_EQ(pause.after_failure(), 50ms);
}

// The first registration a hub receives, as its body.
class RegistrationHub {
public:
    RegistrationHub()
        : server_([this](tcp::socket& s) {
              std::string text;
              std::error_code ec;
              asio::read(s, asio::dynamic_buffer(text), ec);
              if (text.find("POST /api/agent/register ") != 0) return;
              std::lock_guard g(mu_);
              if (!body_) body_ = text.substr(text.find("\r\n\r\n") + 4);
              cv_.notify_all();
          }) {}
    std::uint16_t port() const { return server_.port(); }
    std::optional<std::string> body() {
        std::unique_lock g(mu_);
        cv_.wait_for(g, 20s, [&] { return body_.has_value(); });
        return body_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<std::string> body_;
    testing::ThreadedServer server_;
};

struct RunningDaemon {
    asio::io_context io;
    std::vector<std::thread> threads;
    std::future<base::Result<void>> done;

    void start(AgentDaemon& daemon, base::BroadcastReceiver shutdown) {
        done = asio::co_spawn(asio::make_strand(io), daemon.run(io, std::move(shutdown)), asio::use_future);
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run_for(30s); });
    }
    ~RunningDaemon() {
        io.stop();
        for (auto& t : threads) t.join();
    }
};

AgentConfig config_for(std::string listen, std::optional<std::string> hub) {
    AgentConfig c = default_agent_config(1);
    c.agent_id = "in-process";
    c.listen_addr = std::move(listen);
    c.hub_addr = std::move(hub);
    c.watchdog_interval_secs = 3600;
    return c;
}

// A daemon on a loopback port that the system picks, reporting to a hub of
// the test's own, and the port it announced there.
struct ReportingDaemon {
    RegistrationHub hub;
    std::optional<AgentDaemon> daemon;
    std::optional<base::BroadcastSender> stop;
    RunningDaemon running;  // (ends before the daemon goes)
    std::uint16_t port = 0;

    void start(std::shared_ptr<base::DescriptorBudget> descriptors = nullptr,
               std::shared_ptr<testing::FakeProcessSniffer> sniffer = std::make_shared<testing::FakeProcessSniffer>()) {
        auto made = AgentDaemon::create(config_for("127.0.0.1:0", "http://127.0.0.1:" + std::to_string(hub.port())),
                                        std::move(sniffer), std::move(descriptors));
        ASSERT_TRUE(made);
        daemon.emplace(std::move(*made));
        auto [tx, rx] = base::make_broadcast();
        stop.emplace(std::move(tx));
        running.start(*daemon, std::move(rx));
        auto body = hub.body();
        ASSERT_TRUE(body);
        auto record = proto::AgentRegisterPayload::from_json(*body);
        ASSERT_TRUE(record) << *body;
        port = record->port;
    }
};

TEST(AgentDaemon, PortZeroAnnouncesTheBoundPortAndASignalStopsInOrder) {
    testing::LogCapture logs;
    ReportingDaemon d;
    ASSERT_NO_FATAL_FAILURE(d.start());
    EXPECT_NE(d.port, 0);
    EXPECT_TRUE(d.daemon->running()->load());
    {
        // The announced port is the one that serves.
        asio::io_context io;
        tcp::socket client(io);
        client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), d.port));
        asio::write(client, asio::buffer(std::string("\x05\x01\x00", 3)));
        std::array<std::uint8_t, 2> method{};
        asio::read(client, asio::buffer(method));
        EXPECT_EQ(method, (std::array<std::uint8_t, 2>{0x05, 0x00}));
    }

    ASSERT_TRUE(d.stop->send());
    ASSERT_EQ(d.running.done.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(d.running.done.get());
    EXPECT_FALSE(d.daemon->running()->load());
    std::vector<std::string> lines;  // info only: the client task's end line is debug and may come late
    for (const auto& r : logs.records("corvanta_agent::daemon"))
        if (r.level == spdlog::level::info) lines.push_back(r.text);
    const std::vector<std::string> ready = {"Corvanta Agent 已成功就绪，监听于 SOCKS/分流中枢: 127.0.0.1:0",
                                            "当前搭载规则数量: 2 项 | 出站节点: 2 个"};
    EXPECT_NE(std::search(lines.begin(), lines.end(), ready.begin(), ready.end()), lines.end());
    const std::vector<std::string> stop = {"Agent 接收到关闭信号，正在优雅停止...", "Corvanta Agent 进程安全退出。"};
    EXPECT_TRUE(std::equal(stop.begin(), stop.end(), lines.end() - 2)) << ::testing::PrintToString(lines);
}

// Whether the agent greets a new client on `port`: true when it answers the
// greeting, false when it closes the connection instead.
// `from`: the client's own loopback address.
bool greeted(std::uint16_t port, std::optional<tcp::socket>* keep = nullptr, asio::io_context* io = nullptr,
             const char* from = "127.0.0.1") {
    asio::io_context own;
    tcp::socket client(io ? *io : own);
    client.open(tcp::v4());
    client.bind(tcp::endpoint(asio::ip::make_address_v4(from), 0));
    client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    std::error_code ec;
    asio::write(client, asio::buffer(std::string("\x05\x01\x00", 3)), ec);
    std::array<std::uint8_t, 2> method{};
    if (!ec) asio::read(client, asio::buffer(method), ec);
    if (ec) return false;
    if (keep) keep->emplace(std::move(client));
    return method == std::array<std::uint8_t, 2>{0x05, 0x00};
}

// Clients past the descriptor budget (two descriptors each) are closed at
// once, one warning for the spell; once a client has gone, new ones are
// served again.
TEST(AgentDaemon, ClientsPastTheDescriptorBudgetAreClosedAndTheSpellLoggedOnce) {
    testing::LogCapture logs;
    ReportingDaemon d;
    ASSERT_NO_FATAL_FAILURE(d.start(base::DescriptorBudget::create(2)));

    asio::io_context io;
    std::optional<tcp::socket> first;
    ASSERT_TRUE(greeted(d.port, &first, &io));
    EXPECT_FALSE(greeted(d.port));
    EXPECT_FALSE(greeted(d.port));
    int warnings = 0;
    for (const auto& r : logs.records("corvanta_agent::daemon")) warnings += r.level == spdlog::level::warn;
    EXPECT_EQ(warnings, 1);
    EXPECT_TRUE(logs.contains("corvanta_agent::daemon", spdlog::level::warn,
                              "文件描述符即将耗尽: 客户端连接已达上限 1 个，新的客户端连接将被直接关闭"));

    first.reset();  // its task ends and gives its share back
    bool served = false;
    for (int i = 0; i < 500 && !served; ++i) {
        served = greeted(d.port);
        if (!served) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(served);
    EXPECT_TRUE(logs.contains("corvanta_agent::daemon", spdlog::level::info, "文件描述符已恢复充足，重新接受新的客户端连接"));
    ASSERT_TRUE(d.stop->send());
    ASSERT_EQ(d.running.done.wait_for(20s), std::future_status::ready);
}

// One account's clients must not take every place (the fault: one account
// held all of them, and root's clients were refused): each account holds
// a share, found from its client socket's owner, and what one lets go
// comes back at once. Clients of three accounts, told apart by their own
// loopback address.
TEST(AgentDaemon, EachAccountHoldsOnlyAShareOfTheClientPlaces) {
    testing::LogCapture logs;
    auto sniffer = std::make_shared<testing::FakeProcessSniffer>();
    sniffer->owner_of = [](const sniffer::SocketEnds& client) {
        platform::Requester who;
        const std::string from = client.local.ip.to_string();
        who.uid = from == "127.0.0.2" ? 65534 : from == "127.0.0.3" ? 1000 : 0;
        return std::optional(who);
    };
    ReportingDaemon d;
    // 32 places: one account alone holds all but the headroom (28), a
    // newcomer beside it one at least.
    ASSERT_NO_FATAL_FAILURE(d.start(base::DescriptorBudget::create(64), sniffer));

    asio::io_context io;
    std::vector<std::optional<tcp::socket>> hog;
    for (int i = 0; i < 40; ++i) {
        std::optional<tcp::socket> held;
        if (greeted(d.port, &held, &io, "127.0.0.2")) hog.push_back(std::move(held));
    }
    EXPECT_EQ(hog.size(), 28u);
    EXPECT_TRUE(logs.contains("corvanta_agent::daemon", spdlog::level::warn,
                              "客户端连接超出公平份额: [用户 65534] 已占用 28 个客户端名额 (份额 28 个)，其新连接已关闭"));
    std::optional<tcp::socket> root, other;
    EXPECT_TRUE(greeted(d.port, &root, &io, "127.0.0.1")) << "root's client is refused";
    EXPECT_TRUE(greeted(d.port, &other, &io, "127.0.0.3")) << "another account's client is refused";
    EXPECT_FALSE(greeted(d.port, nullptr, nullptr, "127.0.0.2"));

    // Their tasks end and give their places back: root's fair share beside
    // the other account (13 more) is free again.
    hog.clear();
    std::vector<std::optional<tcp::socket>> later;
    for (int i = 0; i < 500 && later.size() < 13; ++i) {
        std::optional<tcp::socket> held;
        if (greeted(d.port, &held, &io, "127.0.0.1")) {
            later.push_back(std::move(held));
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_EQ(later.size(), 13u) << "the places did not come back";
    ASSERT_TRUE(d.stop->send());
    ASSERT_EQ(d.running.done.wait_for(20s), std::future_status::ready);
}

TEST(AgentDaemon, AClosedChannelStopsTheServiceRightAfterStart) {
    testing::LogCapture logs;
    auto daemon = AgentDaemon::create(config_for("127.0.0.1:0", std::nullopt), std::make_shared<testing::FakeProcessSniffer>());
    ASSERT_TRUE(daemon);
    auto channel = base::make_broadcast();
    base::BroadcastReceiver rx = std::move(channel.second);
    {
        auto dropped = std::move(channel.first);  // as a watcher that could not register
    }
    RunningDaemon running;
    running.start(*daemon, std::move(rx));
    ASSERT_EQ(running.done.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(running.done.get());
    auto lines = logs.texts("corvanta_agent::daemon");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Agent 接收到关闭信号，正在优雅停止...");
    EXPECT_EQ(lines.back(), "Corvanta Agent 进程安全退出。");
    // No hub named: no reporter line.
    for (const auto& l : lines) EXPECT_EQ(l.find("正在连接 Corvanta 控制中枢"), std::string::npos) << l;
}

}  // namespace
}  // namespace corvanta::apps::agent
