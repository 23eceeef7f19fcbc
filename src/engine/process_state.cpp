#include "engine/process_state.hpp"

#include <mutex>
#include <thread>

#include "base/broadcast.hpp"
#include "engine/connection_tracker.hpp"
#include "engine/fake_ip_pool.hpp"
#include "engine/route_manager.hpp"
#include "proto/config.hpp"
#include "proxy/dispatcher.hpp"
#include "proxy/physical_interface.hpp"

namespace corvanta::engine {
namespace {

// Everything of the list in process_state.hpp but the two flags (which need
// no construction). Each member has its own lock, held only for a copy, a
// store or a send, never across a wait.
struct ProcessState {
    std::mutex dispatcher_mu;
    std::shared_ptr<DispatcherSlot> dispatcher;  // made by the first dispatcher_slot call

    std::mutex shutdown_mu;
    std::optional<base::BroadcastSender> shutdown_sender;

    const std::shared_ptr<FakeIpPool> fake_ip = std::make_shared<FakeIpPool>();
    const std::shared_ptr<ConnectionTracker> tracker = std::make_shared<ConnectionTracker>();

    std::mutex cleanup_mu;
    std::string cleanup_adapter = proto::TunConfig{}.name;

    std::mutex capture_mu;
    std::optional<CaptureRoutes> capture;
};

ProcessState& state() {
    static auto* s = new ProcessState();  // never destroyed: exit paths still use it
    return *s;
}

}  // namespace

bool is_engine_running() { return ENGINE_RUNNING.load(); }
bool is_wintun_active() { return WINTUN_ACTIVE.load(); }

std::shared_ptr<DispatcherSlot> dispatcher_slot(const proto::CorvantaConfig& config) {
    auto& s = state();
    std::lock_guard g(s.dispatcher_mu);
    if (!s.dispatcher) {
        s.dispatcher = std::make_shared<DispatcherSlot>(
            std::make_shared<const proxy::OutboundDispatcher>(config.outbounds));
    }
    return s.dispatcher;
}

void store_shutdown_sender(base::BroadcastSender sender) {
    std::optional<base::BroadcastSender> old;
    {
        auto& s = state();
        std::lock_guard g(s.shutdown_mu);
        old = std::move(s.shutdown_sender);
        s.shutdown_sender = std::move(sender);
    }
    // The old sender is dropped outside the lock (its channel may close).
}

void stop_engine() {
    auto& s = state();
    std::lock_guard g(s.shutdown_mu);
    if (s.shutdown_sender) (void)s.shutdown_sender->send();
}

bool wait_for_engine_end(std::chrono::milliseconds limit) {
    // A short poll: the flag is also dropped where nobody could notify
    // (a failed start), and this runs once per process exit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (ENGINE_RUNNING.load()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::shared_ptr<FakeIpPool> fake_ip_pool() { return state().fake_ip; }
std::shared_ptr<FakeIpPool> FakeIpPool::global() { return state().fake_ip; }

std::shared_ptr<ConnectionTracker> connection_tracker() { return state().tracker; }

void set_cleanup_adapter_name(std::string name) {
    auto& s = state();
    std::lock_guard g(s.cleanup_mu);
    s.cleanup_adapter = std::move(name);
}

std::string cleanup_adapter_name() {
    auto& s = state();
    std::lock_guard g(s.cleanup_mu);
    return s.cleanup_adapter;
}

void publish_capture_routes(CaptureRoutes routes) {
    auto& s = state();
    std::lock_guard g(s.capture_mu);
    s.capture = std::move(routes);
}

void withdraw_capture_routes() {
    std::optional<CaptureRoutes> old;
    {
        auto& s = state();
        std::lock_guard g(s.capture_mu);
        old.swap(s.capture);
    }
    // The manager (if this was its last holder) is released outside the lock.
}

std::optional<CaptureRoutes> capture_routes() {
    auto& s = state();
    std::lock_guard g(s.capture_mu);
    return s.capture;
}

void publish_physical_card(std::uint32_t if_index) { proxy::set_physical_interface_index(if_index); }
void withdraw_physical_card() { proxy::set_physical_interface_index(0); }

}  // namespace corvanta::engine
