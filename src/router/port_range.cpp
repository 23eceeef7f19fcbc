#include "router/port_range.hpp"

#include "base/unicode.hpp"

namespace corvanta::router {

std::optional<std::uint16_t> parse_port_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + std::uint32_t(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return std::uint16_t(value);
}

std::optional<PortRange> parse_port_range(std::string_view piece) {
    auto dash = piece.find('-');
    if (dash == std::string_view::npos) {
        auto n = parse_port_number(piece);
        if (!n) return std::nullopt;
        return PortRange{*n, *n};
    }
    if (piece.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
    auto first = parse_port_number(base::trim(piece.substr(0, dash)));
    auto second = parse_port_number(base::trim(piece.substr(dash + 1)));
    if (!first || !second) return std::nullopt;
    return PortRange{*first, *second};
}

}  // namespace corvanta::router
