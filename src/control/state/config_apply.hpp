// The one way a configuration change takes effect: its steps are written
// here once, and each caller passes the steps it needs in the order its
// behaviour sets (as data, next to the caller):
//
//   rule edit            rules, save
//   outbound edit        save, rules, outbounds
//   hand edit taken up   nodes, rules, outbounds
//   tray reload          rules, adopt, nodes, outbounds
//
// Every step listed runs, whatever an earlier one gave: the change is live
// even when the file could not be written, and the caller says so.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "base/awaitable_fwd.hpp"
#include "base/result.hpp"

namespace corvanta::proto {
struct CorvantaConfig;
}
namespace corvanta::router {
class RuleEngine;
}

namespace corvanta::control {

struct ApiState;

enum class ApplyStep {
    // Writes "config.yaml" (through a temporary file and a rename). Its
    // outcome is the outcome of the whole change.
    save,
    // Puts the change's rules in place, or the configuration's rules
    // compiled (build_rule_engine) when the change brings none.
    rules,
    // For a caller that does not hold the configuration lock: takes the
    // write lock and makes the change the API's configuration; the file's
    // text counts as read, so the next edit is no change made by hand.
    adopt,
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
    // Rules the caller compiled already; null: compiled from `config`.
    std::shared_ptr<const router::RuleEngine> rules = nullptr;
    // The file text `config` was read from (the adopt step).
    std::string_view file_text = {};
};

// Runs the steps of `order` on `change`. Except adopt, the caller holds the
// configuration write lock with `change.config` the locked value. File,
// compile and route work runs on the blocking pool. The save's outcome;
// success when the order has no save.
base::Awaitable<base::VoidResult> apply_config_change(ApiState& state, const ConfigChange& change, ApplyOrder order);

}  // namespace corvanta::control
