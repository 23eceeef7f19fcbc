/*
 * Turns each step of the route set-up and removal into a netsh or iproute2 argument list; the
 * caller runs them. An add and its delete must describe the same route, so their arguments belong
 * together. iproute2 routes are added with kRouteProtocol and deleted by it, which keeps unmarked
 * routes out of reach; netsh routes have no mark and are named by prefix and interface. The
 * clean-up lists need no record of earlier runs, because they are built from the fixed split
 * prefixes through delete_route.
 */
#include "platform/route_commands.hpp"

#include <initializer_list>
#include <string>

namespace corvanta::platform {
namespace {

// Copies the first part, so the result owns its text and outlives both views. Nested calls work
// because the inner string lives until the whole expression ends.
std::string cat(std::string_view a, std::string_view b) {
    std::string s(a);
    s += b;
    return s;
}

// Each list element is one argument, so an adapter name with spaces needs no quotes in "name=...".
base::Command netsh(std::vector<std::string> args) { return {"netsh", std::move(args)}; }
base::Command ip(std::vector<std::string> args) { return {"ip", std::move(args)}; }

// The plain product name, which the clean-up has always covered as well: an
// adapter of that name is ours even when the configuration names another.
constexpr std::string_view kLegacyAdapterName = "Corvanta";

}  // namespace

// ---- netsh ----

base::Command NetshRouteCommands::set_address(std::string_view adapter, std::string_view ip,
                                              std::string_view mask) const {
    return netsh({"interface", "ipv4", "set", "address", cat("name=", adapter), "source=static", cat("addr=", ip),
                  cat("mask=", mask)});
}

std::optional<base::Command> NetshRouteCommands::set_dns(std::string_view adapter, std::string_view dns) const {
    // validate=no stops netsh from probing the DNS server before it accepts the address.
    return netsh({"interface", "ipv4", "set", "dnsservers", cat("name=", adapter), "source=static",
                  cat("address=", dns), "validate=no"});
}

base::Command NetshRouteCommands::add_route(std::string_view adapter, std::string_view address,
                                            std::string_view length, std::uint32_t metric) const {
    return netsh({"interface", "ipv4", "add", "route", cat("prefix=", cat(address, cat("/", length))),
                  cat("interface=", adapter), cat("metric=", std::to_string(metric)), "store=active"});
}

base::Command NetshRouteCommands::add_bypass_route(std::string_view cidr, std::uint32_t if_index,
                                                   std::string_view gateway) const {
    return netsh({"interface", "ipv4", "add", "route", cat("prefix=", cidr),
                  cat("interface=", std::to_string(if_index)), cat("nexthop=", gateway), "metric=1",
                  "store=active"});
}

base::Command NetshRouteCommands::delete_route(std::string_view adapter, std::string_view prefix) const {
    return netsh({"interface", "ipv4", "delete", "route", cat("prefix=", prefix), cat("interface=", adapter)});
}

// The gateway is not used: the command names the route by prefix and interface index alone.
base::Command NetshRouteCommands::delete_bypass_route(std::string_view cidr, std::uint32_t if_index,
                                                      std::string_view) const {
    return netsh({"interface", "ipv4", "delete", "route", cat("prefix=", cidr),
                  cat("interface=", std::to_string(if_index))});
}

bool NetshRouteCommands::reports_existing_route(const base::CommandOutput& output) const {
    // netsh words it in the system's language: "The object already exists."
    // or "对象已存在。".
    for (const std::string* text : {&output.stdout_text, &output.stderr_text}) {
        // Both streams are searched, so it does not matter which one carries the message. The exit
        // code is not looked at; the caller asks only after an add has failed.
        if (text->find("already exists") != std::string::npos || text->find("对象已存在") != std::string::npos)
            return true;
    }
    return false;
}

std::vector<base::Command> NetshRouteCommands::cleanup_split_routes(std::string_view adapter) const {
    std::vector<base::Command> out;
    for (const char* p : kSplitPrefixes) {
        out.push_back(delete_route(adapter, p));
        // Under another adapter name the three prefixes give six deletions; under the plain name
        // this check keeps each route from being deleted twice, leaving three.
        if (adapter != kLegacyAdapterName) out.push_back(delete_route(kLegacyAdapterName, p));
    }
    return out;
}

// ---- iproute2 ----

base::Command IprouteRouteCommands::set_address(std::string_view adapter, std::string_view address,
                                                std::string_view mask) const {
    // iproute2 reads a dotted mask after the "/" as well as a length.
    return ip({"addr", "replace", cat(address, cat("/", mask)), "dev", std::string(adapter)});
}

std::optional<base::Command> IprouteRouteCommands::set_dns(std::string_view adapter, std::string_view dns) const {
    if (!per_link_dns_) return std::nullopt;
    return base::Command{"resolvectl", {"dns", std::string(adapter), std::string(dns)}};
}

// "add" fails where "replace" would overwrite, so an identical route that someone else made stays
// untouched. Without the protocol mark, neither delete_route nor remove_leftover_routes would find
// this route again.
base::Command IprouteRouteCommands::add_route(std::string_view adapter, std::string_view address,
                                              std::string_view length, std::uint32_t metric) const {
    return ip({"route", "add", cat(address, cat("/", length)), "dev", std::string(adapter), "metric",
               std::to_string(metric), "proto", kRouteProtocol});
}

std::vector<std::string> IprouteRouteCommands::via(std::uint32_t if_index, std::string_view gateway) const {
    std::vector<std::string> args{"via", std::string(gateway)};
    // Calling an empty std::function throws, so it is tested first. No function and no name found
    // have the same effect: "dev" is left out.
    if (auto name = interface_name_ ? interface_name_(if_index) : std::nullopt) {
        args.push_back("dev");
        args.push_back(*name);
    }
    args.push_back("metric");
    args.push_back("1");
    args.push_back("proto");
    args.push_back(kRouteProtocol);
    return args;
}

base::Command IprouteRouteCommands::add_bypass_route(std::string_view cidr, std::uint32_t if_index,
                                                     std::string_view gateway) const {
    std::vector<std::string> args{"route", "add", std::string(cidr)};
    for (auto& a : via(if_index, gateway)) args.push_back(std::move(a));
    return ip(std::move(args));
}

base::Command IprouteRouteCommands::delete_route(std::string_view adapter, std::string_view prefix) const {
    // No metric is given, so the route is matched by prefix, device and mark whatever metric it
    // was added with.
    return ip({"route", "del", std::string(prefix), "dev", std::string(adapter), "proto", kRouteProtocol});
}

base::Command IprouteRouteCommands::delete_bypass_route(std::string_view cidr, std::uint32_t if_index,
                                                        std::string_view gateway) const {
    std::vector<std::string> args{"route", "del", std::string(cidr)};
    // The interface name is looked up afresh here; if it is gone by now, the gateway, metric and
    // mark still select the route.
    for (auto& a : via(if_index, gateway)) args.push_back(std::move(a));
    return ip(std::move(args));
}

// Covers the named adapter only; marked routes on other devices are left to
// remove_leftover_routes.
std::vector<base::Command> IprouteRouteCommands::cleanup_split_routes(std::string_view adapter) const {
    std::vector<base::Command> out;
    for (const char* p : kSplitPrefixes) out.push_back(delete_route(adapter, p));
    return out;
}

std::optional<base::Command> IprouteRouteCommands::remove_leftover_routes() const {
    // Selects by the mark alone, so split and bypass routes go together, on whichever device. This
    // includes the routes of a running session, so it belongs before the first add or after the
    // last use.
    return ip({"-4", "route", "flush", "proto", kRouteProtocol});
}

}  // namespace corvanta::platform
