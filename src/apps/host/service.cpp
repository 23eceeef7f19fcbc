/*
 * Ties one runtime, one process lookup, the control API and the engine together. make_api has to
 * succeed first: it fills the API state from which build_engine takes the configuration and the
 * rule engine, and without it building an engine or reloading returns an error. The engine comes
 * from prepare_engine or from start itself and is handed to EngineStart::spawn, while stopping
 * goes through the runtime's control object. Separate mutexes guard engine start-up, reloads and
 * the instance claim.
 */
#include "apps/host/service.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "apps/host/config_reload.hpp"
#include "base/async_rwlock.hpp"
#include "base/snapshot_slot.hpp"
#include "control/state/api_state.hpp"
#include "control/state/config_store.hpp"
#include "control/system/process_actions.hpp"
#include "engine/engine_start.hpp"
#include "engine/runtime.hpp"
#include "proxy/dispatcher.hpp"
#include "router/rule_engine.hpp"

namespace corvanta::apps::host {
namespace {

// How long the control API's exit, restart and upgrade wait for the engine's
// clean-up before they end or hand over the process.
constexpr std::chrono::seconds kEngineEndWait{5};

// Takes the state by value, so the coroutine keeps it alive while parked; `out` must outlive the
// coroutine. The read lock is released when `config` goes out of scope.
asio::awaitable<void> copy_config(std::shared_ptr<control::ApiState> state, proto::CorvantaConfig& out) {
    auto config = co_await state->config->config.read();
    out = *config;
}

}  // namespace

std::shared_ptr<Service> Service::create(engine::OsServices os, std::shared_ptr<sniffer::ProcessSniffer> sniffer) {
    return std::make_shared<Service>(Made{}, std::move(os), std::move(sniffer));
}

Service::Service(Made, engine::OsServices os, std::shared_ptr<sniffer::ProcessSniffer> sniffer)
    : runtime_(std::make_shared<engine::Runtime>(std::move(os))),
      sniffer_(sniffer ? std::move(sniffer) : sniffer::create_sniffer()) {}

base::Result<std::shared_ptr<control::ApiServer>> Service::make_api(std::uint16_t port,
                                                                    control::ApiServer::Options options) {
    // A later call gets the existing server, and its port and options are ignored. A failed
    // attempt leaves api_ null, so it can be repeated.
    if (api_) return api_;
    options.runtime = runtime_;
    // The callback ends up with the API, which this service owns; a strong pointer there would
    // form a cycle that keeps both alive.
    std::weak_ptr<Service> self = weak_from_this();
    options.process = control::system_process_actions([self] {
        if (auto service = self.lock()) {
            const bool ended = service->stop(kEngineEndWait);
            // Runs even when the wait timed out, whereas the instance claim is given up only after
            // a confirmed end.
            service->remove_split_routes();
            // The process ends or starts afresh next: a clean stop lets the
            // instance go (a restart claims it again).
            if (ended) service->release_instance();
        }
    });
    auto api = control::ApiServer::create(sniffer_, port, std::move(options));
    if (!api) return std::move(api).error();
    api_ = std::move(*api);
    api_state_ = api_->state();
    return api_;
}

proto::CorvantaConfig Service::api_config_copy() const {
    // Nobody holds the lock before the API is served; afterwards an edit may,
    // and the copy waits for it on an io_context of its own.
    if (auto held = api_state_->config->config.try_read()) return **held;
    proto::CorvantaConfig config;
    asio::io_context io(1);
    // Passing `config` by reference is sound because run returns only after the coroutine
    // finishes: a parked waiter holds a work guard on this context, so run keeps blocking until
    // the lock is granted.
    asio::co_spawn(io, copy_config(api_state_, config), asio::detached);
    io.run();
    return config;
}

base::Result<engine::Engine> Service::build_engine() {
    if (!api_state_) return base::Error("the service has no control API, whose configuration the engine runs on");
    // The configuration is copied, but the rule engine handle, runtime and process lookup are the
    // ones the API uses.
    return engine::Engine::create(api_config_copy(), api_state_->rule_engine, runtime_, sniffer_);
}

base::VoidResult Service::prepare_engine() {
    std::lock_guard g(life_mu_);
    // A second call keeps the engine already waiting and does not copy the configuration again.
    if (prepared_) return base::ok();
    auto engine = build_engine();
    if (!engine) return std::move(engine).error();
    prepared_.emplace(std::move(*engine));
    return base::ok();
}

base::VoidResult Service::start(asio::any_io_executor executor, std::function<void()> on_end) {
    std::lock_guard g(life_mu_);
    // Checked before an engine is built: building one puts its dispatcher in
    // the runtime, which the engine that runs is using.
    if (const EngineState now = state(); now != EngineState::stopped)
        return base::Error(fmt::format("engine state {} cannot become starting", engine::state_name(now)));
    // Emptied only after the state check, so a refused start keeps the prepared engine. Once taken
    // it is not put back, even if spawn fails; the next start builds a fresh one.
    std::optional<engine::Engine> engine = std::exchange(prepared_, std::nullopt);
    if (!engine) {
        auto built = build_engine();
        if (!built) return std::move(built).error().context("创建 Engine 实例失败");
        engine.emplace(std::move(*built));
    }
    return engine::EngineStart::spawn(std::move(executor), std::move(*engine), std::move(on_end));
}

void Service::request_stop() { runtime_->control()->stop_engine(); }

void Service::let_go() { engine::EngineStart::let_go(*runtime_->control()); }

bool Service::stop(std::chrono::milliseconds limit) {
    request_stop();
    return runtime_->control()->wait_for_engine_end(limit);
}

void Service::remove_split_routes() const { runtime_->cleanup_split_routes(); }

base::VoidResult Service::restart(asio::any_io_executor executor, std::chrono::milliseconds limit,
                                  std::function<void()> on_end) {
    // life_mu_ is not held between the two calls, so another start can slip in; this one is then
    // refused by the state check.
    if (!stop(limit)) return base::Error("the engine did not end in time; it was not started again");
    return start(std::move(executor), std::move(on_end));
}

base::VoidResult Service::reload() {
    if (!api_state_) return base::Error("the service has no control API, whose configuration a reload takes up");
    // Held until the reload returns, so a second caller waits and then loads the file itself.
    std::lock_guard turn(reload_turn_);
    return reload_rules_thread(api_state_);
}

void Service::hold_instance(std::unique_ptr<platform::ServiceInstanceGuard> guard) {
    std::lock_guard g(instance_mu_);
    instance_ = std::move(guard);
}

void Service::release_instance() {
    // Declared before the lock guard and so destroyed after it: the claim is dropped once
    // instance_mu_ is free. With nothing held, this does nothing.
    std::unique_ptr<platform::ServiceInstanceGuard> released;
    std::lock_guard g(instance_mu_);
    released.swap(instance_);
}

EngineState Service::state() const { return runtime_->control()->state(); }

}  // namespace corvanta::apps::host
