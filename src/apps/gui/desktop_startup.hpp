// The desktop program runs the whole service in its own process: the control
// API with the dashboard and the node-health loop, and the traffic engine,
// which shares the control API's rule engine so that rule edits reach it at
// once. Then the window side takes over the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"

namespace asio {
class io_context;
}
namespace corvanta::control {
class ApiServer;
}
namespace corvanta::apps::host {
struct BoundListener;
class Service;
}

namespace corvanta::apps::gui {

// The worker threads: one io_context carried by one worker thread per logical
// processor (at least two) for the life of the process; never shut down nor
// destroyed. A failure that escapes a handler is reported (crash report) and
// the worker goes on.
base::Result<asio::io_context*> start_worker_threads();

struct StartedServer {
    std::shared_ptr<control::ApiServer> server;
    std::shared_ptr<host::BoundListener> listener;
    std::uint16_t port = 0;
};

// On the worker threads: refuses a "config.yaml" that other accounts could
// change (control/state/config_trust.hpp), makes the service's control API (loads
// "config.yaml" or the built-in default, compiles its rules, makes the
// failover manager, reads the version), then binds the first free port of
// 127.0.0.1:9090-9109 silently; the error names the range as 9090-9110.
base::Result<StartedServer> gui_startup_block(asio::io_context& io, host::Service& service);

// Starts everything of `service` (its control API and its engine, which
// shares the API's rules) and runs the window loop; returns only with a
// start-up error (the process otherwise ends inside the loop). When the
// window side fails after the engine has started, the engine is stopped and
// the split routes removed before the error is returned, so the computer is
// not left without its network.
base::Error run_desktop(const std::vector<std::string>& arguments, std::shared_ptr<host::Service> service);

}  // namespace corvanta::apps::gui
