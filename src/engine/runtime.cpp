/*
 * Wires up the state the engine's parts share and forwards engine queries and stops to the control
 * object. Direct path, dispatcher and capture share one physical card; route clean-up needs no
 * running engine or route manager, only the capture state's adapter name and bypass routes.
 */
#include "engine/runtime.hpp"

#include "base/blocking_pool.hpp"
#include "engine/connection_tracker.hpp"
#include "engine/fake_ip_pool.hpp"
#include "engine/route_manager.hpp"
#include "proxy/dispatcher.hpp"

namespace corvanta::engine {

namespace {

// The process's pool lives until the process ends: nothing to release.
std::shared_ptr<base::BlockingPool> process_pool() {
    return std::shared_ptr<base::BlockingPool>(&base::blocking_pool(), [](base::BlockingPool*) {});
}

}  // namespace

// Members are initialised in the class's declaration order, not this list's: direct_ must precede
// dispatcher_ and capture_, and descriptors_ must read `os` before os_ moves it away. The aliasing
// pointer in capture_ keeps all of direct_ alive.
Runtime::Runtime(OsServices os, std::shared_ptr<base::BlockingPool> blocking, std::shared_ptr<EngineControl> control)
    : tracker_(std::make_shared<ConnectionTracker>()),
      fake_ip_(std::make_shared<FakeIpPool>()),
      direct_(std::make_shared<proxy::DirectPath>()),
      dispatcher_(std::make_shared<DispatcherSlot>(
          std::make_shared<const proxy::OutboundDispatcher>(std::vector<proto::OutboundConfig>{}, direct_))),
      capture_(std::shared_ptr<proxy::PhysicalCard>(direct_, &direct_->card)),
      control_(control ? std::move(control) : std::make_shared<EngineControl>()),
      descriptors_(base::DescriptorBudget::create(
          base::DescriptorBudget::capacity_for(os.descriptor_limit ? os.descriptor_limit() : std::nullopt))),
      os_(std::move(os)),
      blocking_(blocking ? std::move(blocking) : process_pool()) {}

bool Runtime::engine_running() const { return control_->running(); }
bool Runtime::capture_active() const { return control_->capture_active(); }

bool Runtime::stop_engine_and_wait(std::chrono::milliseconds limit) const {
    control_->stop_engine();
    return control_->wait_for_engine_end(limit);
}

void Runtime::cleanup_split_routes() const {
    // The qualifier is needed because this method's own name hides the free function. An empty
    // adapter name makes the call do nothing.
    engine::cleanup_split_routes(*os_.runner, *os_.route_commands, capture_.adapter_name(), capture_.bypass_routes());
}

}  // namespace corvanta::engine
