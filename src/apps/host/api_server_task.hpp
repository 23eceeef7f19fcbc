// The control API beside the `run` service: exactly 127.0.0.1 and the
// server's port, tried once. A failed bind is a warning and the service goes
// on without a control API.
#pragma once

#include <memory>

namespace asio {
class io_context;
}

namespace corvanta::control {
class ApiServer;
}

namespace corvanta::apps::host {

void start_api_server_task(asio::io_context& io, std::shared_ptr<control::ApiServer> server);

}  // namespace corvanta::apps::host
