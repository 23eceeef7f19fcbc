// What each account sees of the computer's connections through the flows
// and the traffic statistics: the owners everything, any other account its
// own connections alone (by the user of each socket), a client whose
// account cannot be told nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/connection_tracker.hpp"
#include "engine/runtime.hpp"
#include "fakes/fake_accounts.hpp"
#include "fakes/fake_process_sniffer.hpp"
#include "control/server_fixture.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::control {
namespace {

using nlohmann::json;

base::SocketAddr at(std::uint8_t host, std::uint16_t port) {
    return base::SocketAddr(base::Ipv4Addr(192, 0, 2, host), port);
}

// A connection of `app` (none: its process was not found) whose socket
// belongs to `uid`, from port `port` to 192.0.2.<host>:443.
proto::FlowMeta connection(std::optional<std::string> app, std::uint32_t pid, std::uint32_t uid, std::uint16_t port,
                           std::uint8_t host) {
    proto::FlowMeta f;
    if (app) f.process = testing::process_info(*app, "/usr/bin/" + *app, pid);
    f.source = base::SocketAddr(base::Ipv4Addr(10, 255, 0, 2), port);
    f.target = proto::TargetAddr(at(host, 443));
    f.socket_uid = uid;
    return f;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ConnectionViews, EachAccountSeesItsOwnConnectionsAndTheOwnersSeeAll) {
    testing::TempFolder dir;
    dir.write("config.yaml", "tun: {}\ndns: {}\noutbounds:\n  - tag: direct\n    protocol:\n      type: Direct\n");
    auto sniffer = std::make_shared<testing::FakeProcessSniffer>();
    sniffer->connections = {
        connection("rootapp", 10, 0, 41000, 1),
        connection("nobodyapp", 20, 65534, 41001, 2),
        connection("secondapp", 30, 1001, 41002, 3),
        connection(std::nullopt, 0, 65534, 41003, 4),
    };
    // The test's clients told apart by their loopback address: 127.0.0.1
    // is root (the service's account), .2 nobody, .3 another user, .4 one
    // whose account cannot be told.
    sniffer->owner_of = [](const sniffer::SocketEnds& ends) -> std::optional<platform::Requester> {
        const std::uint8_t last = ends.local.ip.v4().octets()[3];
        if (last == 4) return std::nullopt;
        return platform::Requester{last == 1 ? 0u : last == 2 ? 65534u : 1001u, std::nullopt};
    };
    ApiServer::Options options;
    options.accounts = std::make_shared<testing::FakeAccounts>();  // the service runs as 0
    options.runtime = std::make_shared<engine::Runtime>();
    // The engine captured root's and nobody's connections, under their
    // domains, and counted their bytes.
    auto& tracker = *options.runtime->tracker();
    for (const auto& [i, domain] : {std::pair{0, "root.example"}, std::pair{1, "nobody.example"}}) {
        const auto& conn = sniffer->connections[i];
        auto reg = tracker.register_flow(conn.source, conn.target.socket(), conn.process->name, domain, "Default",
                                         "direct");
        reg.download->store(1000);
        reg.app->download_bytes += 1000;
    }
    testing::RunningServer server(dir.path(), options, 0, sniffer);

    const auto read_from = [&server](const char* source, const char* path) {
        return testing::reply_body(testing::exchange(server.port(), testing::get_request(path), true,
                                                     std::chrono::seconds(10), nullptr, source));
    };
    struct Case {
        const char* source;
        std::vector<std::string> flows;  // process and domain
        std::vector<std::string> apps;   // the statistics' rows
        const char* total;
    } cases[] = {
        {"127.0.0.1",
         {"nobodyapp nobody.example", "rootapp root.example", "secondapp 192.0.2.3", "系统/其他 192.0.2.4"},
         {"nobodyapp", "rootapp", "secondapp", "系统其他"},
         "2.0 KB"},
        {"127.0.0.2", {"nobodyapp nobody.example", "系统/其他 192.0.2.4"}, {"nobodyapp", "系统其他"}, "1000 B"},
        {"127.0.0.3", {"secondapp 192.0.2.3"}, {"secondapp"}, "0 B"},
        {"127.0.0.4", {}, {}, "0 B"},
    };
    for (const auto& c : cases) {
        // The statistics first: a listing records the connections it sees.
        const std::string stats_body = read_from(c.source, "/api/traffic/stats");
        const json stats = json::parse(stats_body);
        std::vector<std::string> apps;
        for (const auto& row : stats["top_processes"]) apps.push_back(row["process"].get<std::string>());
        EXPECT_EQ(sorted(apps), c.apps) << c.source << ": " << stats_body;
        EXPECT_EQ(stats["total_download"], c.total) << c.source;

        const std::string flows_body = read_from(c.source, "/api/flows");
        std::vector<std::string> flows;
        for (const auto& f : json::parse(flows_body))
            flows.push_back(f["process"].get<std::string>() + " " + f["domain"].get<std::string>());
        EXPECT_EQ(sorted(flows), c.flows) << c.source << ": " << flows_body;
    }
}

}  // namespace
}  // namespace corvanta::control
