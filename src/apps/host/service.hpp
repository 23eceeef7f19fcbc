// The service's life in one object, which `corvanta run` and the desktop
// program both use: it owns the Runtime, the control API beside the engine
// (whose state holds the configuration store) and the engine's life. Start,
// stop, restart and reload are its methods; Ctrl+C, the control API's exit,
// restart and upgrade (through the ProcessActions it gives the API), the
// desktop program's quit and its crash path all come through it.
//
// Its state is the runtime's EngineState (engine/engine_control.hpp):
// stopped -> starting -> running -> stopping -> stopped, and starting ->
// stopped when the engine could not be built. A start that the state does
// not allow is refused with an error, never dropped in silence.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/any_io_executor.hpp>

#include "base/result.hpp"
#include "control/api_server.hpp"
#include "engine/engine.hpp"
#include "engine/os_services.hpp"
#include "platform/service_instance.hpp"
#include "proto/config.hpp"
#include "router/rule_engine_handle.hpp"
#include "sniffer/process_sniffer.hpp"

namespace corvanta::control {
struct ApiState;
}

namespace corvanta::apps::host {

using engine::EngineState;

class Service : public std::enable_shared_from_this<Service> {
    // Only `create` makes one: the control API reaches it through a weak
    // handle, which a Service outside a shared_ptr would not have.
    struct Made {};

public:
    // A runtime over `os`, a process lookup (`sniffer`, or one of its own)
    // that the engine and the control API share, no control API yet and the
    // engine stopped.
    static std::shared_ptr<Service> create(engine::OsServices os = engine::host_os_services(),
                                           std::shared_ptr<sniffer::ProcessSniffer> sniffer = nullptr);

    Service(Made, engine::OsServices os, std::shared_ptr<sniffer::ProcessSniffer> sniffer);
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // The control API beside the engine, over this service's runtime and
    // process lookup; its exit, restart and upgrade stop the engine through
    // this service. Made once; later calls give the same one. The error of
    // a configuration file the API refuses (ApiServer::create).
    base::Result<std::shared_ptr<control::ApiServer>> make_api(std::uint16_t port,
                                                               control::ApiServer::Options options);

    // Builds the engine that the next start runs (logged as the engine
    // does), so that a host can do it, and fail, at its place in the
    // start-up; start builds one itself otherwise.
    base::VoidResult prepare_engine();

    // Runs the engine on `executor`, on a copy of the control API's
    // configuration as it is now and on the API's rules (which then follow
    // rule edits; outbound edits reach its dispatcher through the runtime
    // they share). There is one configuration: the file the API reads and
    // writes. `on_end` is called once the run has ended, its
    // route clean-up included. Refused unless the state is stopped. Blocks
    // for the copy while an edit holds the API's configuration: not to be
    // called on the executor's only thread.
    base::VoidResult start(asio::any_io_executor executor, std::function<void()> on_end = {});
    // Tells the engine to stop and returns at once (Ctrl+C, whose handler
    // must not wait).
    void request_stop();
    // With nobody left who could stop it, the engine stops at once (its
    // shutdown channel closes).
    void let_go();
    // request_stop, then waits at most `limit` until the engine has ended
    // and deleted the routes it recorded; true when it has.
    bool stop(std::chrono::milliseconds limit);
    // Deletes the split routes on this run's adapter and the bypass routes
    // without the engine (engine::cleanup_split_routes): after a stop, and
    // on the crash path, from any thread at any time.
    void remove_split_routes() const;
    // stop, then start again; refused when the engine did not end within
    // `limit`.
    base::VoidResult restart(asio::any_io_executor executor, std::chrono::milliseconds limit,
                             std::function<void()> on_end = {});
    // Takes up an edit of the control API's configuration file
    // (config_reload.hpp); blocks, and reloads take turns. The error of a
    // file that does not load (logged already); nothing changed then.
    base::VoidResult reload();

    // Holds the claim on this network's service instance
    // (platform/service_instance.hpp) until release_instance, which the
    // control API's exit and restart call once the engine has ended and its
    // routes are gone, and the host after its own clean stop.
    void hold_instance(std::unique_ptr<platform::ServiceInstanceGuard> guard);
    void release_instance();

    EngineState state() const;
    const std::shared_ptr<engine::Runtime>& runtime() const { return runtime_; }
    // The control API; null before make_api.
    const std::shared_ptr<control::ApiServer>& api() const { return api_; }
    // The control API's state (its configuration store); null before make_api.
    const std::shared_ptr<control::ApiState>& api_state() const { return api_state_; }

private:
    base::Result<engine::Engine> build_engine();
    proto::CorvantaConfig api_config_copy() const;

    const std::shared_ptr<engine::Runtime> runtime_;
    const std::shared_ptr<sniffer::ProcessSniffer> sniffer_;
    std::shared_ptr<control::ApiServer> api_;
    std::shared_ptr<control::ApiState> api_state_;
    std::mutex life_mu_;  // starts and restarts take turns
    std::optional<engine::Engine> prepared_;
    std::mutex reload_turn_;
    std::mutex instance_mu_;
    std::unique_ptr<platform::ServiceInstanceGuard> instance_;
};

}  // namespace corvanta::apps::host
