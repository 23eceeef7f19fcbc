#include "engine/engine_state.hpp"

namespace corvanta::engine {
namespace {

struct ProcessState {
    std::mutex mu;
    std::shared_ptr<DispatcherSlot> dispatcher;
    std::optional<CaptureRoutes> capture;
};

ProcessState& state() {
    static auto* s = new ProcessState();  // never destroyed: exit paths still read it
    return *s;
}

}  // namespace

bool is_engine_running() { return ENGINE_RUNNING.load(); }
bool is_wintun_active() { return WINTUN_ACTIVE.load(); }

std::shared_ptr<DispatcherSlot> dispatcher_slot(const proto::CorvantaConfig& config) {
    auto& s = state();
    std::lock_guard g(s.mu);
    if (!s.dispatcher) {
        s.dispatcher = std::make_shared<DispatcherSlot>(
            std::make_shared<const proxy::OutboundDispatcher>(config.outbounds));
    }
    return s.dispatcher;
}

void publish_capture_routes(CaptureRoutes routes) {
    auto& s = state();
    std::lock_guard g(s.mu);
    s.capture = std::move(routes);
}

void withdraw_capture_routes() {
    std::optional<CaptureRoutes> old;
    {
        auto& s = state();
        std::lock_guard g(s.mu);
        old.swap(s.capture);
    }
    // The manager (if this was its last holder) is released outside the lock.
}

std::optional<CaptureRoutes> capture_routes() {
    auto& s = state();
    std::lock_guard g(s.mu);
    return s.capture;
}

}  // namespace corvanta::engine
