// The tray's "重新加载分流规则": the running program takes up an edited
// configuration file without a restart. The configuration that the control
// API serves, the failover manager's nodes, the rules and the outbound
// dispatcher are rebuilt from the file, on a thread of its own so that the
// window loop never waits for the file, the locks or the node probes.
//
// The file is read as the control API reads a hand edit (proto::ConfigFile):
// the file the service runs on, a recently written one read again until it
// stays the same, so that an editor's half-written file is never taken up.
// A file that does not load changes nothing; it is logged as a warning with
// the file's name and the reason, and returned, so that the desktop program
// can show it.
//
// Under the configuration write lock, in the server's lock order: the file
// is read, then the nodes (measurements of unchanged nodes carried over), the
// rules and the dispatcher follow; the lock is released before the probes,
// so that new rules never meet old outbounds while the probes run. A
// switch-over the probes make is applied as the node-health loop applies its
// own (promote_switched_node). Reloads take turns through the Service that
// starts them (Service::reload).
#pragma once

#include <memory>

#include "base/awaitable_fwd.hpp"
#include "base/result.hpp"

namespace corvanta::control {
struct ApiState;
}

namespace corvanta::apps::host {

// The body of one reload: runs reload_config on a single-thread io_context
// of its own and logs the success. Blocks; the caller takes the reloads'
// turn. The error of a file that does not load.
base::VoidResult reload_rules_thread(std::shared_ptr<control::ApiState> state);

// Takes up the file and makes it the state's configuration (see above).
base::Awaitable<base::VoidResult> reload_config(control::ApiState& state);

}  // namespace corvanta::apps::host
