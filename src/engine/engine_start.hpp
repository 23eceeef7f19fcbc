// Starting the engine in the background (the desktop program's way; it is
// stopped through its Runtime, Runtime::stop_engine_and_wait).
#pragma once

#include <asio/any_io_executor.hpp>

#include "engine/engine.hpp"
#include "proto/config.hpp"

namespace corvanta::engine {

// Starts an engine on `executor` unless one runs already (then the
// arguments are dropped without a record). Returns at once; failures inside
// are logged by the engine.
void spawn_engine(asio::any_io_executor executor, proto::CorvantaConfig config, router::RuleEngineHandle rule_engine,
                  std::shared_ptr<Runtime> runtime);

}  // namespace corvanta::engine
