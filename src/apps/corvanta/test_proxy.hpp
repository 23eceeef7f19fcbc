// `corvanta test-proxy`: does a SOCKS5 proxy answer a handshake without
// authentication, and how long do connecting and the handshake take.
#pragma once

#include <ostream>

#include "apps/corvanta/cli_args.hpp"

namespace corvanta::apps::cli {

// Every outcome of the test is printed; the sub-command itself never fails.
// No time limit of its own: a silent proxy keeps it waiting until the peer
// or the system ends the connection.
void test_proxy(std::ostream& out, const TestProxy& args);

}  // namespace corvanta::apps::cli
