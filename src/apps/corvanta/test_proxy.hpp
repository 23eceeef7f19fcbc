// `corvanta test-proxy`: does a SOCKS5 proxy answer a handshake without
// authentication, and how long do connecting and the handshake take.
#pragma once

#include <ostream>

#include "apps/corvanta/cli_args.hpp"
#include "health/node_probe.hpp"

namespace corvanta::apps::cli {

// Every outcome of the test is printed; the sub-command itself never fails.
// Bounded as the control API's probe is: the connection (name resolution
// included) within `limits.connect`, the greeting's answer within
// `limits.socks_reply`, so a silent peer or an unanswered SYN ends it with a
// clear error in about 3.5 s at most. While a service captures here, the
// connection goes out by the physical card (path_past_capture.hpp), so that
// it tests the proxy and not the capture.
void test_proxy(std::ostream& out, const TestProxy& args, health::ProbeLimits limits = {});

}  // namespace corvanta::apps::cli
