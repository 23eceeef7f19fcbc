// `corvanta test-rule`: which rule and outbound a process and destination get.
#pragma once

#include <ostream>

#include "apps/corvanta/cli_args.hpp"
#include "base/result.hpp"

namespace corvanta::apps::cli {

// Reads the configuration, evaluates the test flow to the target read as
// host::kServiceTargetReading and prints the result.
base::Result<void> test_rule(std::ostream& out, const TestRule& args);

}  // namespace corvanta::apps::cli
