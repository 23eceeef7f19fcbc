#include "engine/runtime.hpp"

#include "engine/connection_tracker.hpp"
#include "engine/fake_ip_pool.hpp"
#include "engine/process_state.hpp"
#include "engine/route_manager.hpp"
#include "platform/process_runner.hpp"
#include "proxy/dispatcher.hpp"

namespace corvanta::engine {

Runtime::Runtime()
    : tracker_(std::make_shared<ConnectionTracker>()),
      fake_ip_(std::make_shared<FakeIpPool>()),
      dispatcher_(std::make_shared<DispatcherSlot>(
          std::make_shared<const proxy::OutboundDispatcher>(std::vector<proto::OutboundConfig>{}))) {}

bool Runtime::engine_running() const { return ENGINE_RUNNING.load(); }
bool Runtime::capture_active() const { return WINTUN_ACTIVE.load(); }

bool Runtime::stop_engine_and_wait(std::chrono::milliseconds limit) const {
    stop_engine();
    return wait_for_engine_end(limit);
}

void Runtime::cleanup_split_routes() const {
    engine::cleanup_split_routes(platform::system_command_runner(), platform::host_route_commands(),
                                 capture_.adapter_name());
}

}  // namespace corvanta::engine
