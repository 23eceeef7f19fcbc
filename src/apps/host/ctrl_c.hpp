// Ctrl+C for the console program: SIGINT, and on Linux also SIGTERM (what
// service managers and `kill` send), handled on the run time's threads.
#pragma once

#include <functional>

#include "base/result.hpp"

namespace asio {
class io_context;
}

namespace corvanta::apps::host {

// Registers for the signal and calls `on_signal` once, on one of the run
// time's threads, when it first arrives; the registration ends then. Fails
// when the signal cannot be registered.
base::Result<void> watch_ctrl_c(asio::io_context& io, std::function<void()> on_signal);

// Blocks the calling thread (not one of the run time's) until Ctrl+C.
base::Result<void> wait_for_ctrl_c(asio::io_context& io);

}  // namespace corvanta::apps::host
