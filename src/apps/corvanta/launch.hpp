// `corvanta launch`: start an application pointed at the SOCKS5 proxy that
// the rules choose for it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "apps/corvanta/cli_args.hpp"
#include "base/result.hpp"
#include "proto/config.hpp"

namespace corvanta::apps::cli {

// "{server}:{port}" of the first outbound tagged `tag` when that one is a
// SOCKS5 outbound; "127.0.0.1:10808" (the user's local proxy client)
// otherwise.
std::string proxy_address_for(const std::vector<proto::OutboundConfig>& outbounds, const std::string& tag);

// Evaluates the rules for the application, prints the banner and starts it.
base::Result<void> launch(std::ostream& out, const Launch& args);

}  // namespace corvanta::apps::cli
