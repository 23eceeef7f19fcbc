#include "platform/dns_cache.hpp"

namespace corvanta::platform {

base::Command host_dns_cache_flush() { return resolvectl_dns_flush(); }

}  // namespace corvanta::platform
