// `corvanta test-rule`: which rule and outbound a process and destination get.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "apps/corvanta/cli_args.hpp"
#include "base/result.hpp"

namespace corvanta::proxy {
class OutboundDispatcher;
}

namespace corvanta::apps::cli {

// Reads the configuration, evaluates the test flow to the target read as
// host::kServiceTargetReading and prints the result. What loads but looks
// mistaken (an unknown key, a rule that never matches) is logged as a
// warning first.
base::Result<void> test_rule(std::ostream& out, const TestRule& args);

// The report's line on where the outbound `tag` really goes, when that is
// not the outbound of that tag: the first proxy outbound (a tag that is not
// configured, or "proxy" and "local-socks"), or nowhere. Empty otherwise.
std::string real_outbound_line(const proxy::OutboundDispatcher& dispatcher, std::string_view tag);

}  // namespace corvanta::apps::cli
