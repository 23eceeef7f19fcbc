// The configuration the control API starts from when "config.yaml" cannot be
// used: one local SOCKS5 node and direct, LAN direct, two browser/IDE rules
// through the local node, and the catch-all to direct.
#pragma once

#include "proto/config.hpp"

namespace corvanta::control {

// Built key by key: it differs from the model's per-key defaults (its
// bypass list has three entries, without 172.16.0.0/12).
proto::CorvantaConfig builtin_default_config();

}  // namespace corvanta::control
