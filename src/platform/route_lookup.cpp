#include "platform/route_lookup.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace corvanta::platform {

RouteLookupResult route_via_ip(base::CommandRunner& runner, const base::Ipv4Addr& destination,
                               InterfaceIndexOf index_of) {
    // "fibmatch" prints the route entry that matched rather than the
    // resolved next hop, which is what the log should name.
    auto ran = runner.run({"ip", {"-4", "route", "get", "fibmatch", destination.to_string()}});
    if (!ran) return std::move(ran).error().context("无法执行 ip route get");
    const base::CommandOutput& output = *ran;
    if (!output.success()) {
        // The kernel's own answer ("RTNETLINK answers: Network is
        // unreachable") is a lookup that found no route; anything else
        // (killed, no netlink socket) is a lookup not made.
        if (output.exit_code > 0 && output.stderr_text.find("RTNETLINK answers") != std::string::npos)
            return std::optional<ChosenRoute>();
        std::string said(base::trim(output.stderr_text));
        return base::Error(fmt::format("ip route get 退出码 {}: {}", output.exit_code, said));
    }
    auto named = parse_route_get(output.stdout_text);
    if (!named) return std::optional<ChosenRoute>();
    return std::optional<ChosenRoute>(ChosenRoute{index_of(named->interface), std::move(named->route)});
}

std::optional<NamedChosenRoute> parse_route_get(std::string_view text) {
    const std::string_view line = base::trim(text.substr(0, text.find('\n')));
    std::string_view rest = line;
    bool next_is_dev = false;
    while (!rest.empty()) {
        const auto end = rest.find(' ');
        const std::string_view word = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (word.empty()) continue;
        if (next_is_dev) return NamedChosenRoute{std::string(word), std::string(line)};
        next_is_dev = word == "dev";
    }
    return std::nullopt;
}

}  // namespace corvanta::platform
