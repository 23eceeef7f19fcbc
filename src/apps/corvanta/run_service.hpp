// `corvanta run`: the service headless: the engine built from the named
// configuration, the control API on 127.0.0.1:9090 beside it, and Ctrl+C
// (SIGTERM on Linux) for a clean shutdown that restores the routes.
#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace asio {
class io_context;
}

namespace corvanta::apps::cli {

// Fails only when the configuration cannot be read or parsed or a rule does
// not compile; everything after that is logged and the service goes on.
base::Result<void> run_service(asio::io_context& io, const std::filesystem::path& config);

}  // namespace corvanta::apps::cli
