/*
 * Reads a routing table in the layout of /proc/net/route and picks the usable default route with
 * the lowest metric. Each line after the header is split into fields, parsed and filtered; a line
 * that fails a step is skipped, so one bad line does not spoil the rest.
 */
#include "platform/default_route.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

#include "base/ip_addr.hpp"

namespace corvanta::platform {
namespace {

constexpr unsigned kRouteUp = 0x0001;
constexpr unsigned kRouteGateway = 0x0002;

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

std::optional<std::uint32_t> hex(std::string_view s) {
    std::uint32_t v = 0;
    // The whole field must be digits: from_chars alone would accept 12 out of 12x.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::uint32_t> dec(std::string_view s) {
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<NamedDefaultRoute> pick_default_route(std::string_view text) {
    // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    // Addresses are the in-memory bytes of the address printed as a native
    // integer, so copying the integer back into four bytes gives the octets.
    std::optional<NamedDefaultRoute> best;
    std::uint32_t best_metric = std::numeric_limits<std::uint32_t>::max();
    bool header = true;
    while (!text.empty()) {
        auto nl = text.find('\n');
        // Without a newline substr takes the rest, so a last line lacking one is still read.
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (header) {
            header = false;
            continue;
        }
        auto f = fields(line);
        if (f.size() < 8) continue;
        auto dest = hex(f[1]), gw = hex(f[2]), flags = hex(f[3]), metric = dec(f[6]), mask = hex(f[7]);
        if (!dest || !gw || !flags || !metric || !mask) continue;
        if (*dest != 0 || *mask != 0) continue;
        if ((*flags & kRouteUp) == 0 || (*flags & kRouteGateway) == 0 || *gw == 0) continue;
        // On equal metrics the earlier line stays. Testing best first lets a route whose metric is
        // the largest 32-bit value be chosen when none was found before.
        if (best && *metric >= best_metric) continue;
        std::array<std::uint8_t, 4> octets;
        // On a little-endian host the field 0101A8C0 lies in memory as C0 A8 01 01, which gives
        // 192.168.1.1.
        std::memcpy(octets.data(), &*gw, 4);
        best = NamedDefaultRoute{std::string(f[0]), base::Ipv4Addr(octets).to_string()};
        best_metric = *metric;
    }
    return best;
}

}  // namespace corvanta::platform
