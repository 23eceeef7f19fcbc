// The command lines that change the host's IPv4 configuration for the capture
// adapter: its address and DNS server, the split routes through it, the
// bypass routes through the physical card, and their removal.
//
// Windows uses netsh; Linux uses iproute2. Both sets are built by portable
// code, so that every line can be checked on any host through a recording
// runner. The route manager (core) decides when to run them and what to
// record; this file only says what each step looks like on each system.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_runner.hpp"
#include "base/service_constants.hpp"

namespace corvanta::platform {

// The three prefixes that send traffic into the adapter.
inline constexpr const char* kSplitPrefixes[] = {"0.0.0.0/1", "128.0.0.0/1", base::kFakeIpRange};

class RouteCommands {
public:
    virtual ~RouteCommands() = default;

    virtual base::Command set_address(std::string_view adapter, std::string_view ip, std::string_view mask) const = 0;
    // No command when the system has no per-adapter DNS server to set here.
    virtual std::optional<base::Command> set_dns(std::string_view adapter, std::string_view dns) const = 0;
    // A route through the adapter; `address` and `length` are the two halves
    // of the prefix text.
    virtual base::Command add_route(std::string_view adapter, std::string_view address, std::string_view length,
                                    std::uint32_t metric) const = 0;
    // A route through the physical card (`cidr` always has its "/len").
    virtual base::Command add_bypass_route(std::string_view cidr, std::uint32_t if_index,
                                           std::string_view gateway) const = 0;
    virtual base::Command delete_route(std::string_view adapter, std::string_view prefix) const = 0;
    virtual base::Command delete_bypass_route(std::string_view cidr, std::uint32_t if_index,
                                              std::string_view gateway) const = 0;
    // The stateless removal of the split routes: only those on the adapter.
    virtual std::vector<base::Command> cleanup_split_routes(std::string_view adapter) const = 0;
    // Removes every route that carries our mark: at start what an earlier
    // run left behind (it was killed before it could clean up), in the
    // stateless clean-up everything of ours. Nothing where routes carry no
    // mark of ours.
    virtual std::optional<base::Command> remove_leftover_routes() const = 0;
    // Whether a failed add says that the very route is there already. Where
    // routes carry no mark, such a route is taken for a leftover of ours and
    // recorded, so that the clean exit removes it.
    virtual bool reports_existing_route(const base::CommandOutput& output) const = 0;
};

// netsh command lines. Routes are added to the active store only, so that a
// crash never leaves split routes that survive a reboot.
class NetshRouteCommands final : public RouteCommands {
public:
    base::Command set_address(std::string_view adapter, std::string_view ip, std::string_view mask) const override;
    std::optional<base::Command> set_dns(std::string_view adapter, std::string_view dns) const override;
    base::Command add_route(std::string_view adapter, std::string_view address, std::string_view length,
                            std::uint32_t metric) const override;
    base::Command add_bypass_route(std::string_view cidr, std::uint32_t if_index,
                                   std::string_view gateway) const override;
    base::Command delete_route(std::string_view adapter, std::string_view prefix) const override;
    base::Command delete_bypass_route(std::string_view cidr, std::uint32_t if_index,
                                      std::string_view gateway) const override;
    std::vector<base::Command> cleanup_split_routes(std::string_view adapter) const override;
    std::optional<base::Command> remove_leftover_routes() const override { return std::nullopt; }
    bool reports_existing_route(const base::CommandOutput& output) const override;
};

// The routing protocol number that marks the routes we add on Linux, so that
// a start finds and removes what a killed run left behind, and no command
// of ours touches a route that someone else added.
inline constexpr const char* kRouteProtocol = "142";

// iproute2 command lines. iproute2 names interfaces, not indexes, so the
// physical card's index is turned into its name through `interface_name`;
// without a name the kernel picks the interface that reaches the gateway.
// The adapter's DNS server goes to systemd-resolved, only when `per_link_dns`
// is on (the resolver serves the machine's own network namespace only).
class IprouteRouteCommands final : public RouteCommands {
public:
    using InterfaceName = std::function<std::optional<std::string>(std::uint32_t if_index)>;

    IprouteRouteCommands(InterfaceName interface_name, bool per_link_dns)
        : interface_name_(std::move(interface_name)), per_link_dns_(per_link_dns) {}

    base::Command set_address(std::string_view adapter, std::string_view ip, std::string_view mask) const override;
    std::optional<base::Command> set_dns(std::string_view adapter, std::string_view dns) const override;
    base::Command add_route(std::string_view adapter, std::string_view address, std::string_view length,
                            std::uint32_t metric) const override;
    base::Command add_bypass_route(std::string_view cidr, std::uint32_t if_index,
                                   std::string_view gateway) const override;
    base::Command delete_route(std::string_view adapter, std::string_view prefix) const override;
    base::Command delete_bypass_route(std::string_view cidr, std::uint32_t if_index,
                                      std::string_view gateway) const override;
    std::vector<base::Command> cleanup_split_routes(std::string_view adapter) const override;
    std::optional<base::Command> remove_leftover_routes() const override;
    bool reports_existing_route(const base::CommandOutput&) const override { return false; }

private:
    std::vector<std::string> via(std::uint32_t if_index, std::string_view gateway) const;

    InterfaceName interface_name_;
    bool per_link_dns_;
};

// The command set of this host (netsh on Windows, iproute2 elsewhere).
const RouteCommands& host_route_commands();

}  // namespace corvanta::platform
