// `corvanta run`: the service headless: the engine built from the named
// configuration, the control API on 127.0.0.1:9090 beside it, and Ctrl+C
// (SIGTERM on Linux) for a clean shutdown that restores the routes.
//
// The control API reads "config.yaml" of the working directory. When
// --config names that file (the usual case), the engine and the API share
// one configuration and one rule engine, so rule edits apply at once; when
// it names another file, each keeps its own and an INFO record says which
// file the dashboard uses.
//
// The control API's exit, restart and upgrade stop the engine too
// (stop_engine reaches it); the process then stays until the API ends it or
// hands it over (or, when that hand-over cannot start, until Ctrl+C).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace asio {
class io_context;
}

namespace corvanta::apps::cli {

// Fails only when the configuration cannot be read or parsed or a rule does
// not compile; everything after that is logged and the service goes on.
// `own_arguments` are the program's arguments after its name, which a
// restart through the control API starts it with again.
// The control API reads `api_config` (its "config.yaml" of the working
// directory), not the file that --config names: the INFO text that says so,
// or nothing when both name the same file.
std::optional<std::string> api_config_notice(const std::filesystem::path& config,
                                             const std::filesystem::path& api_config);

// A second `run` while the service already runs (in this network namespace;
// on Windows, on this computer) ends with this error before it touches the
// adapter or a route.
inline constexpr const char* kAlreadyRunningText = "Corvanta 服务已在运行，本实例不再启动 (同一网络中只能运行一个服务实例)";

base::Result<void> run_service(asio::io_context& io, const std::filesystem::path& config,
                               std::vector<std::string> own_arguments);

}  // namespace corvanta::apps::cli
