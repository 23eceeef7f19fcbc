// The control API beside the `run` service: exactly 127.0.0.1 and the
// server's port, tried once. A failed bind is a warning and the service goes
// on without a control API.
#pragma once

#include <memory>

namespace asio {
class io_context;
}

namespace corvanta::core {
class ApiServer;
}

namespace corvanta::apps::cli {

void start_api_server_task(asio::io_context& io, std::shared_ptr<core::ApiServer> server);

}  // namespace corvanta::apps::cli
