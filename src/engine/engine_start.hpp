// The one way an engine is started in the background: the hosting
// program's Service (apps/host/service.hpp) calls it; the engine is stopped
// through its runtime's control (EngineControl::stop_engine).
#pragma once

#include <functional>

#include <asio/any_io_executor.hpp>

#include "base/result.hpp"
#include "engine/engine.hpp"

namespace corvanta::engine {

class EngineStart {
public:
    // Moves the runtime's engine from stopped to starting, keeps a new
    // shutdown sender in its control and runs `engine` on `executor`;
    // `on_end`, when given, is called once the run has ended, its route
    // clean-up included. Refused with an error naming the state, nothing
    // started, unless the engine is stopped. Returns at once; failures inside
    // are logged by the engine.
    static base::VoidResult spawn(asio::any_io_executor executor, Engine engine, std::function<void()> on_end = {});
    // Drops the running engine's shutdown sender: its channel closes, and
    // the engine stops as it would on the signal.
    static void let_go(EngineControl& control) { control.drop_shutdown_sender(); }
};

}  // namespace corvanta::engine
