// The one way a configuration change takes effect: its steps are written
// here once, and each caller passes the steps it needs in the order its
// behaviour sets (as data, next to the caller):
//
//   rule edit                         rules, save
//   outbound edit                     save, rules, outbounds
//   hand edit taken up, tray reload   nodes, rules, outbounds
//
// Every caller holds the configuration write lock, so the steps follow the
// server's lock order (configuration, then node list, rule engine,
// dispatcher). Every step listed runs, whatever an earlier one gave: the
// change is live even when the file could not be written, and the caller
// says so.
#pragma once

#include <span>

#include "base/awaitable_fwd.hpp"
#include "base/result.hpp"

namespace corvanta::proto {
struct CorvantaConfig;
}

namespace corvanta::control {

struct ApiState;

enum class ApplyStep {
    // Writes the configuration file (through a temporary file and a
    // rename). Its outcome is the outcome of the whole change.
    save,
    // Puts the configuration's rules in place, compiled
    // (build_rule_engine).
    rules,
    // The failover nodes follow the outbounds (measurements of unchanged
    // nodes are kept).
    nodes,
    // A new dispatcher and, while capturing, bypass routes for the proxy
    // servers (engine::reload_outbounds on the API's runtime).
    outbounds,
};

using ApplyOrder = std::span<const ApplyStep>;

struct ConfigChange {
    const proto::CorvantaConfig& config;
};

// Runs the steps of `order` on `change`. The caller holds the configuration
// write lock with `change.config` the locked value. File,
// compile and route work runs on the blocking pool. The save's outcome;
// success when the order has no save.
base::Awaitable<base::VoidResult> apply_config_change(ApiState& state, const ConfigChange& change, ApplyOrder order);

}  // namespace corvanta::control
