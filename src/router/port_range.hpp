// Destination port criteria: inclusive ranges and the port-number grammar of
// rule entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvanta::router {

// Inclusive; a range whose start is above its end holds no port and is kept
// as written.
struct PortRange {
    std::uint16_t start = 0;
    std::uint16_t end = 0;

    bool contains(std::uint16_t port) const { return start <= port && port <= end; }
    bool operator==(const PortRange&) const = default;
};

// One trimmed rule piece: "n" gives n-n; "a-b" (blanks around either number
// allowed) gives a-b. Anything else, "1-2-3" included, gives nothing.
std::optional<PortRange> parse_port_range(std::string_view piece);

}  // namespace corvanta::router
