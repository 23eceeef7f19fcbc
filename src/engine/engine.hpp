// The traffic engine's object: its own copy of the configuration, the
// process lookup, the rule engine it evaluates, the Runtime it shares with
// the control API (tracker, fake-IP pool, dispatcher, capture status and the
// engine control, whose state the engine's life moves).
//
// The desktop program, and `corvanta run` when its configuration is the
// control API's file, pass the control API's rule engine handle to
// `Engine::create`, so rule edits apply to the next connection at once;
// otherwise `Engine::from_config` gives the engine a rule engine of its own.
#pragma once

#include <atomic>
#include <memory>

#include <asio/awaitable.hpp>

#include "base/broadcast.hpp"
#include "base/result.hpp"
#include "base/snapshot_slot.hpp"
#include "engine/runtime.hpp"
#include "proto/config.hpp"
#include "router/rule_engine.hpp"
#include "sniffer/process_sniffer.hpp"

namespace corvanta::engine {

class Engine {
public:
    // The configuration's rules (router::RuleEngine::for_config) in a rule
    // engine of its own, or why they do not compile.
    static base::Result<Engine> from_config(proto::CorvantaConfig config, std::shared_ptr<Runtime> runtime);
    // Makes the process lookup (unless given one to share) and puts a
    // dispatcher built from this configuration in the runtime's slot. No
    // step fails.
    static base::Result<Engine> create(proto::CorvantaConfig config, router::RuleEngineHandle rule_engine,
                                       std::shared_ptr<Runtime> runtime,
                                       std::shared_ptr<sniffer::ProcessSniffer> sniffer = nullptr);

    Engine(Engine&&) = default;
    Engine& operator=(Engine&&) = delete;
    Engine(const Engine&) = delete;

    // A new handle to the engine's process lookup.
    std::shared_ptr<sniffer::ProcessSniffer> sniffer() const { return sniffer_; }
    // The rule engine's decision for the flow (rule name, outbound tag).
    router::RouteDecision route(const proto::FlowMeta& flow) const;

    // The engine's life: capture (or compatibility mode), wait for the
    // shutdown signal, restore the network, moving the runtime's engine
    // state from starting through running and stopping to stopped (a run
    // not begun by start_engine begins it here). An error, with nothing
    // done, only when another engine of the runtime is in its life.
    asio::awaitable<base::VoidResult> run(base::BroadcastReceiver shutdown_rx);

    const proto::CorvantaConfig& config() const { return config_; }
    const router::RuleEngineHandle& rule_engine() const { return rule_engine_; }
    const std::shared_ptr<Runtime>& runtime() const { return runtime_; }
    const std::shared_ptr<DispatcherSlot>& dispatcher() const { return runtime_->dispatcher(); }
    // Whether the runtime's engine has not yet been told to stop; the packet
    // reader, the stack drivers, the route check and the idle watch hold it.
    std::shared_ptr<const std::atomic<bool>> live() const { return runtime_->control()->live_flag(); }
    // The runtime's capture flag, for the pieces of the capture set-up that
    // switch it.
    const std::shared_ptr<CaptureFlag>& capture_flag() const { return runtime_->control()->capture(); }

private:
    Engine(proto::CorvantaConfig config, std::shared_ptr<sniffer::ProcessSniffer> sniffer,
           router::RuleEngineHandle rule_engine, std::shared_ptr<Runtime> runtime)
        : config_(std::move(config)),
          sniffer_(std::move(sniffer)),
          rule_engine_(std::move(rule_engine)),
          runtime_(std::move(runtime)) {}

    proto::CorvantaConfig config_;
    std::shared_ptr<sniffer::ProcessSniffer> sniffer_;
    router::RuleEngineHandle rule_engine_;
    std::shared_ptr<Runtime> runtime_;
};

}  // namespace corvanta::engine
