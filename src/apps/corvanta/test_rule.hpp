// `corvanta test-rule`: which rule and outbound a process and destination get.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "apps/corvanta/cli_args.hpp"
#include "base/result.hpp"
#include "proto/config.hpp"

namespace corvanta::proxy {
class OutboundDispatcher;
}

namespace corvanta::apps::cli {

// Reads the configuration, evaluates the test flow to the target read as
// host::kServiceTargetReading and prints the result. What loads but looks
// mistaken (an unknown key, a rule that never matches) is logged as a
// warning first. A process given by name only cannot meet an application
// written as a path: the rules above the one that matched which have such
// an entry are named after the report, with how to try them.
base::Result<void> test_rule(std::ostream& out, const TestRule& args);

// Those lines: for `process` without a path separator, one per rule of
// `rules` above the first named `matched` (all of them when none is) with an
// application entry that only a path can meet, such as "/usr/bin/curl" or
// "*\chrome.exe". Empty otherwise.
std::vector<std::string> untried_path_rule_lines(const std::vector<proto::RuleConfig>& rules,
                                                 std::string_view process, std::string_view matched);

// The report's line on where the outbound `tag` really goes, when that is
// not the outbound of that tag: the first proxy outbound (a tag that is not
// configured, or "proxy" and "local-socks"), or nowhere. Empty otherwise.
std::string real_outbound_line(const proxy::OutboundDispatcher& dispatcher, std::string_view tag);

}  // namespace corvanta::apps::cli
