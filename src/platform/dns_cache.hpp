// Emptying the system's DNS cache, so that names resolve afresh: the tool run
// of each system, built by portable code so that both can be checked on any
// host, and the one of this host.
#pragma once

#include "base/command_runner.hpp"

namespace corvanta::platform {

// ipconfig /flushdns (Windows' resolver cache).
base::Command ipconfig_dns_flush();
// resolvectl flush-caches (systemd-resolved, Linux).
base::Command resolvectl_dns_flush();

// The run of this host.
base::Command host_dns_cache_flush();

}  // namespace corvanta::platform
