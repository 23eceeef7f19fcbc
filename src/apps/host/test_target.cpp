/*
 * Reads a typed target into an address or a domain with a port, and never fails.
 */
#include "apps/host/test_target.hpp"

#include <string>

#include "base/decimal_port.hpp"

namespace corvanta::apps::host {

proto::TargetAddr parse_test_target(std::string_view text, const TargetReading& reading) {
    if (reading.socket_addresses) {
        if (auto addr = base::SocketAddr::parse(text)) return proto::TargetAddr(*addr);
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return proto::TargetAddr::domain(std::string(text), reading.default_port);
    const std::string_view rest = text.substr(colon + 1);
    // Without a second colon, find gives npos and the whole rest is taken. Split this way,
    // "[2001:db8::1]:443" yields host "[2001" and port text "db8", hence the default port.
    const std::string_view port = rest.substr(0, rest.find(':'));
    return proto::TargetAddr::domain(std::string(text.substr(0, colon)),
                                     base::parse_decimal_port(port).value_or(reading.default_port));
}

}  // namespace corvanta::apps::host
