// The control API for the dashboard's browser tests:
//
//   dashboard_host <folder> <fixture.json>
//
// Serves the real ApiServer on a free 127.0.0.1 port with <folder> for its
// side files, and prints "listening <port>" once it accepts. The process
// lookup answers from <fixture.json>, read again on every call so that a
// test changes what the page sees by rewriting the file:
//
//   {"processes":   [{"name": "x.exe", "path": "C:\\x.exe", "pid": 7}],
//    "connections": [{"process": {...} or null, "local": "a.b.c.d:p", "remote": "a.b.c.d:p"}],
//    "totals":      {"received": 0, "sent": 0},
//    "fake_ip_domains": ["example.com"]}
//
// "fake_ip_domains" is read once at start: each domain gets the next fake
// address, as the fake-IP DNS would give it, and a line "fake-ip <address>
// <domain>" is printed before the "listening" line. So is "requester_uid":
// the user every request comes from (by default the one the host runs as,
// who may change everything; another one is refused every change).
// Tools (resolvectl, gsettings) are started from PATH; the tests put
// recording fakes there. Runs until its standard input ends (the test that
// started it has closed it, or has died) or it is killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <nlohmann/json.hpp>

#include "base/text_file.hpp"
#include "control/server_fixture.hpp"
#include "engine/fake_ip_pool.hpp"
#include "engine/runtime.hpp"
#include "fakes/fake_process_sniffer.hpp"
#include "platform/process_runner.hpp"

namespace {

using corvanta::testing::FakeProcessSniffer;
using nlohmann::json;

json read_fixture(const std::filesystem::path& file) {
    // A test may be rewriting the file: an unreadable moment is an empty
    // computer, and the next call reads again.
    auto text = corvanta::base::read_utf8_file(file);
    json fixture = text ? json::parse(*text, nullptr, false) : json::object();
    return fixture.is_object() ? fixture : json::object();
}

corvanta::proto::ProcessInfo process_of(const json& j) {
    std::optional<std::string> path;
    if (j.contains("path") && j["path"].is_string()) path = j["path"].get<std::string>();
    return corvanta::testing::process_info(j.value("name", ""), path, j.value("pid", 0u));
}

corvanta::base::SocketAddr address_of(const json& j, const char* key) {
    auto parsed = corvanta::base::SocketAddr::parse(j.value(key, ""));
    return parsed ? *parsed : corvanta::base::SocketAddr(corvanta::base::Ipv4Addr(0, 0, 0, 0), 0);
}

FakeProcessSniffer::Snapshot snapshot_of(const json& fixture) {
    FakeProcessSniffer::Snapshot s;
    for (const auto& p : fixture.value("processes", json::array())) s.processes.push_back(process_of(p));
    for (const auto& c : fixture.value("connections", json::array())) {
        corvanta::proto::FlowMeta flow;
        if (c.contains("process") && c["process"].is_object()) flow.process = process_of(c["process"]);
        flow.source = address_of(c, "local");
        flow.target = corvanta::proto::TargetAddr(address_of(c, "remote"));
        s.connections.push_back(flow);
    }
    const json totals = fixture.value("totals", json::object());
    s.totals.received = totals.value("received", std::uint64_t{0});
    s.totals.sent = totals.value("sent", std::uint64_t{0});
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: dashboard_host <folder> <fixture.json>\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const std::filesystem::path fixture_file = argv[2];

    // The engine's share of the service: the flows list names the domains
    // of these fake addresses.
    auto runtime = std::make_shared<corvanta::engine::Runtime>();
    for (const auto& domain : read_fixture(fixture_file).value("fake_ip_domains", json::array())) {
        if (!domain.is_string()) continue;
        auto address = *runtime->fake_ip()->allocate(domain.get<std::string>());
        std::printf("fake-ip %s %s\n", address.to_string().c_str(), domain.get<std::string>().c_str());
    }

    auto sniffer = std::make_shared<FakeProcessSniffer>();
    sniffer->source = [fixture_file] { return snapshot_of(read_fixture(fixture_file)); };
    sniffer->requester = corvanta::platform::Requester{
        read_fixture(fixture_file).value("requester_uid", static_cast<std::uint32_t>(::geteuid())), std::nullopt};

    corvanta::control::ApiServer::Options options;
    options.commands = std::shared_ptr<corvanta::base::CommandRunner>(corvanta::platform::make_process_runner());
    options.runtime = runtime;
    corvanta::testing::RunningServer server(folder, std::move(options), 0, sniffer);

    std::printf("listening %u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    // Connection tasks may still be running: leave without tearing down.
    std::_Exit(0);
}
