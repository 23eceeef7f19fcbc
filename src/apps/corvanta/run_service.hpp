// `corvanta run`: the service headless: the engine built from the named
// configuration, the control API on 127.0.0.1:9090 beside it, and Ctrl+C
// (SIGTERM on Linux) for a clean shutdown that restores the routes.
//
// One configuration: the control API reads and writes the file --config
// names, and the engine runs on the API's configuration and rule engine, so
// rule and outbound edits apply at once. Its side files (theme, version,
// failover settings) stay in the working directory. A configuration file
// that other accounts could change is refused before anything starts
// (host/config_trust.hpp).
//
// The control API's exit, restart and upgrade stop the engine too
// (stop_engine reaches it); the process then stays until the API ends it or
// starts it afresh, in this same process where the system allows (or, when
// that cannot start, until Ctrl+C).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace asio {
class io_context;
}

namespace corvanta::apps::cli {

// A second `run` while the service already runs (in this network namespace;
// on Windows, on this computer) ends with this error before it touches the
// adapter or a route.
inline constexpr const char* kAlreadyRunningText = "Corvanta 服务已在运行，本实例不再启动 (同一网络中只能运行一个服务实例)";

// Fails when the configuration cannot be read or parsed, a rule does not
// compile or other accounts could change the file; everything after that is
// logged and the service goes on. `own_arguments` are the program's
// arguments after its name, which a restart through the control API starts
// it with again.
base::Result<void> run_service(asio::io_context& io, const std::filesystem::path& config,
                               std::vector<std::string> own_arguments);

}  // namespace corvanta::apps::cli
