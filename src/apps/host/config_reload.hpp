// The tray's "重新加载分流规则": the running program takes up an edited
// "config.yaml" without a restart. The rules, the configuration that the
// control API serves, the failover manager's nodes and the outbound
// dispatcher are rebuilt from the file, on a thread of its own so that the
// window loop never waits for the file, the locks or the node probes.
//
// Silent when it fails (missing or unreadable file, not UTF-8, not a
// configuration, rules that do not compile): nothing of the running state
// changes and nothing is logged. Only success is logged.
//
// Order, each lock released before the next is taken: rules, configuration,
// nodes (measurements of unchanged nodes carried over), dispatcher, and only
// then the probes, so that new rules never meet old outbounds while the
// probes run. A switch-over the probes make is applied as the node-health
// loop applies its own: the new primary becomes the first outbound (saved,
// rules and dispatcher rebuilt). Reloads take turns through the Service that
// starts them (Service::reload): two quick commands run two threads, and the
// later one applies its file after the earlier one.
#pragma once

#include <memory>
#include <string_view>

#include "base/awaitable_fwd.hpp"

namespace corvanta::control {
struct ApiState;
}
namespace corvanta::proto {
struct CorvantaConfig;
}
namespace corvanta::router {
class RuleEngine;
}

namespace corvanta::apps::host {

// The body of one reload: reads and checks "config.yaml" of the control
// API's folder, then applies it on a single-thread io_context of its own and
// logs the success. Blocks; the caller takes the reloads' turn.
void reload_rules_thread(std::shared_ptr<control::ApiState> state);

// Puts the new rules and configuration into the shared state (see above);
// `file_text` is what the configuration was read from.
base::Awaitable<void> apply_reloaded_config(control::ApiState& state,
                                            std::shared_ptr<const router::RuleEngine> rules,
                                            const proto::CorvantaConfig& config, std::string_view file_text);

}  // namespace corvanta::apps::host
