/*
 * Carries a configuration change into the file, the rule engine, the failover nodes and the
 * outbounds, in the order the caller gives. Each step is awaited before the next begins, so with
 * rules before save the new rules are in force before the file is written. The node reload is
 * awaited directly, the other steps through the blocking pool.
 */
#include "control/state/config_apply.hpp"

#include <asio/awaitable.hpp>

#include "base/blocking_pool.hpp"
#include "base/snapshot_slot.hpp"
#include "control/state/api_state.hpp"
#include "control/state/config_store.hpp"
#include "engine/outbound_reload.hpp"
#include "health/failover_manager.hpp"
#include "proto/config.hpp"
#include "proxy/dispatcher.hpp"
#include "router/rule_engine.hpp"

namespace corvanta::control {
namespace {

base::VoidResult save(ApiState& state, const proto::CorvantaConfig& config) {
    return save_config(state.config->file, config);
}

void replace_rules(ApiState& state, const ConfigChange& change) {
    state.rule_engine->store(build_rule_engine(change.config));
    proxy::warn_stray_outbounds(change.config, "corvanta_core::api_server");
}

void reload_outbounds(ApiState& state, const proto::CorvantaConfig& config) {
    engine::reload_outbounds(*state.runtime, config);
}

}  // namespace

base::Awaitable<base::VoidResult> apply_config_change(ApiState& state, const ConfigChange& change,
                                                      ApplyOrder order) {
    // Stays a success when no save is listed. A failed save is only remembered here: the loop goes
    // on and the failure is returned at the end.
    base::VoidResult saved;
    for (const ApplyStep step : order) {
        switch (step) {
        case ApplyStep::save: {
            // The jobs hold references, so state and change must outlive the awaited call.
            auto job = [&state, &change] { return save(state, change.config); };
            saved = co_await base::run_blocking(*state.blocking, job);
            break;
        }
        case ApplyStep::rules: {
            auto job = [&state, &change] { replace_rules(state, change); };
            co_await base::run_blocking(*state.blocking, job);
            break;
        }
        case ApplyStep::nodes:
            co_await state.failover->reload_nodes(change.config);
            break;
        case ApplyStep::outbounds: {
            auto job = [&state, &change] { reload_outbounds(state, change.config); };
            co_await base::run_blocking(*state.blocking, job);
            break;
        }
        }
    }
    co_return saved;
}

}  // namespace corvanta::control
