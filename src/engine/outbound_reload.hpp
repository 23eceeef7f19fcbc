// The hot update of the outbounds: a new dispatcher in the runtime's slot
// and, while traffic is captured, bypass routes for the new proxy servers.
#pragma once

#include "proto/config.hpp"

namespace corvanta::engine {

class Runtime;

// Replaces the runtime's dispatcher with one built from the
// configuration's outbounds and logs the number of configured outbounds;
// while a capture runs, the listeners of its proxies on this computer are
// noted first (LocalProxyListeners::note).
// While the adapter is active, brings the host routes through the physical
// card for the proxy servers to the new configuration (adds the new ones,
// removes those no longer needed), through the running capture's route
// manager (so the engine removes them when it stops). Reports nothing.
//
// Blocks while the route commands run: call it from the blocking-work pool,
// not from a thread that carries traffic.
void reload_outbounds(Runtime& runtime, const proto::CorvantaConfig& config);

}  // namespace corvanta::engine
