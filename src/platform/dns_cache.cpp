/*
 * Builds each flush as a program name with its arguments; nothing is run here.
 */
#include "platform/dns_cache.hpp"

namespace corvanta::platform {

base::Command ipconfig_dns_flush() { return {"ipconfig", {"/flushdns"}}; }

base::Command resolvectl_dns_flush() { return {"resolvectl", {"flush-caches"}}; }

}  // namespace corvanta::platform
