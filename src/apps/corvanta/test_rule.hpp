// `corvanta test-rule`: which rule and outbound a process and destination get.
#pragma once

#include <ostream>
#include <string_view>

#include "apps/corvanta/cli_args.hpp"
#include "base/result.hpp"
#include "proto/model.hpp"

namespace corvanta::apps::cli {

// "1.1.1.1:443" and "[2001:db8::1]:443" are socket addresses; otherwise the
// text before the first colon is a host and the text after it the port (80
// when it is not a decimal port); a text without a colon is a host on 80.
proto::TargetAddr parse_test_target(std::string_view text);

// Reads the configuration, evaluates the test flow and prints the result.
base::Result<void> test_rule(std::ostream& out, const TestRule& args);

}  // namespace corvanta::apps::cli
