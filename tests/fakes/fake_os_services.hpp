// The OS services of an engine run without an adapter, route tools or a
// namespace: a default route through card 7, an adapter "ctun0" (index 40)
// that opens unless told otherwise, every route lookup answering the
// adapter, and the commands recorded. What the engine did to the system is
// read from the recorded commands.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/os_services.hpp"
#include "fakes/fake_tun_session.hpp"
#include "fakes/recording_command_runner.hpp"
#include "platform/default_route.hpp"
#include "platform/route_commands.hpp"
#include "platform/tun_adapter.hpp"

namespace corvanta::testing {

inline constexpr std::uint32_t kAdapterIndex = 40;
inline const platform::DefaultRoute kCard{7, "192.0.2.1"};

class FakeAdapter final : public platform::TunAdapter {
public:
    const std::string& name() const override { return name_; }
    std::uint32_t interface_index() const override { return kAdapterIndex; }

private:
    std::string name_ = "ctun0";
};

struct FakeOs {
    std::shared_ptr<RecordingCommandRunner> runner = std::make_shared<RecordingCommandRunner>();
    std::shared_ptr<const platform::RouteCommands> commands =
        std::make_shared<platform::IprouteRouteCommands>(nullptr, false);
    // What the system resolver answers for a proxy server's name: for
    // "proxy.example" a real server, and what a resolver that asks our own
    // DNS adds, a fake address and one of the adapter's subnet.
    std::vector<base::IpAddr> proxy_example{base::Ipv4Addr(198, 18, 0, 1), base::Ipv4Addr(10, 255, 0, 9),
                                            base::Ipv4Addr(203, 0, 113, 7)};
    std::optional<platform::DefaultRoute> card = kCard;
    bool open_fails = false;
    bool held = false;
    std::shared_ptr<FakeTunSession> session = std::make_shared<FakeTunSession>();
    std::vector<platform::TunAdapterRequest> opened;

    engine::OsServices services() {
        engine::OsServices os;
        os.runner = runner;
        os.route_commands = commands;
        os.open_tun = [this](const platform::TunAdapterRequest& r) -> base::Result<platform::OpenedTunAdapter> {
            opened.push_back(r);
            if (open_fails) return base::Error("no such device");
            return platform::OpenedTunAdapter{std::make_shared<FakeAdapter>(), session};
        };
        os.tun_held = [this](const std::string&) { return held; };
        os.find_default_route = [this] { return card; };
        os.route_to = [](const base::Ipv4Addr&) { return platform::ChosenRoute{kAdapterIndex, "dev ctun0"}; };
        os.adapter_library = [] { return std::string(); };
        os.bypass_lookups.resolve = [this](const std::string& host, std::uint16_t) {
            return host == "proxy.example" ? proxy_example : std::vector<base::IpAddr>{};
        };
        return os;
    }

    // The prefixes of the recorded `ip route <verb>` commands, in order,
    // from the `from`th command on.
    std::vector<std::string> routes(const std::string& verb, std::size_t from = 0) const {
        std::vector<std::string> out;
        const auto ran = runner->commands();
        for (std::size_t i = from; i < ran.size(); ++i) {
            const auto& c = ran[i];
            if (c.program == "ip" && c.args.size() > 2 && c.args[0] == "route" && c.args[1] == verb)
                out.push_back(c.args[2]);
        }
        return out;
    }
    std::size_t ran() const { return runner->commands().size(); }
};

}  // namespace corvanta::testing
