// The `--target` of `test-rule`, read into the destination of the test
// flow. Both programs split a host and port the same way; they differ in the
// port a target without one gets and in whether an IP socket address stays
// an address.
#pragma once

#include <cstdint>
#include <string_view>

#include "proto/model.hpp"

namespace corvanta::apps::host {

struct TargetReading {
    // The port when the text has no colon, or when the piece after the first
    // colon is not a decimal port.
    std::uint16_t default_port;
    // Whether a text that is a whole IP socket address ("1.1.1.1:443",
    // "[2001:db8::1]:443") is that address; otherwise it is split like a
    // host name, so an IPv6 literal with colons does not read as an address.
    bool socket_addresses;
};

// `corvanta test-rule`: addresses stay addresses, port 80.
inline constexpr TargetReading kServiceTargetReading{80, true};
// `corvanta-agent test-rule`: always a domain target, port 443, so a rule
// with target addresses never matches there.
inline constexpr TargetReading kAgentTargetReading{443, false};

// The host is the text before the first colon (all of it without one),
// unchanged and possibly empty; the port is the piece between the first and
// the second colon; further pieces are ignored.
proto::TargetAddr parse_test_target(std::string_view text, const TargetReading& reading);

}  // namespace corvanta::apps::host
