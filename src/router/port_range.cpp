/*
 * Reads a port or a dashed pair into an inclusive range, leaving number checks to the shared port
 * parser.
 */
#include "router/port_range.hpp"

#include "base/decimal_port.hpp"
#include "base/unicode.hpp"

namespace corvanta::router {

std::optional<PortRange> parse_port_range(std::string_view piece) {
    auto dash = piece.find('-');
    if (dash == std::string_view::npos) {
        auto n = base::parse_decimal_port(piece);
        if (!n) return std::nullopt;
        return PortRange{*n, *n};
    }
    if (piece.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
    // Each half is trimmed by itself, so "80 - 90" gives 80-90. The order of the two is not
    // checked here.
    auto first = base::parse_decimal_port(base::trim(piece.substr(0, dash)));
    auto second = base::parse_decimal_port(base::trim(piece.substr(dash + 1)));
    if (!first || !second) return std::nullopt;
    return PortRange{*first, *second};
}

}  // namespace corvanta::router
