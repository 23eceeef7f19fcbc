// The control API served on the program's run time, for the life of the
// process.
#pragma once

#include <exception>
#include <functional>
#include <memory>

namespace asio {
class io_context;
}

namespace corvanta::control {
class ApiServer;
}

namespace corvanta::apps::host {

struct BoundListener;

// Beside the `run` service: exactly 127.0.0.1 and the server's port, tried
// once. A failed bind is a warning and the service goes on without a
// control API.
void start_api_server_task(asio::io_context& io, std::shared_ptr<control::ApiServer> server);

// On a listener the program has already bound (bind_first_free_port).
// `on_failure`, when given, gets what ends the task with an exception (else
// that is dropped).
void start_api_server_task(asio::io_context& io, std::shared_ptr<control::ApiServer> server,
                           std::shared_ptr<BoundListener> listener,
                           std::function<void(std::exception_ptr)> on_failure = {});

}  // namespace corvanta::apps::host
