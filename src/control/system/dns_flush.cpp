#include "control/system/dns_flush.hpp"

#include "base/log.hpp"
#include "control/server/http_replies.hpp"
#include "engine/fake_ip_pool.hpp"

namespace corvanta::control {

base::Command dns_cache_flush_command(platform::HostSystem system) {
    if (system == platform::HostSystem::Windows) return {"ipconfig", {"/flushdns"}};
    return {"resolvectl", {"flush-caches"}};
}

bool flush_dns(engine::FakeIpPool& fake_ip, base::CommandRunner& runner, platform::HostSystem system) {
    fake_ip.clear();
    auto ran = runner.run(dns_cache_flush_command(system));
    if (!ran) {
        base::log::target("corvanta_core::api_server").warn("执行 ipconfig /flushdns 失败: {}", ran.error().message());
        return false;
    }
    return ran->success();
}

std::string dns_flush_body(bool flushed) {
    return success_body(flushed, flushed ? kDnsFlushedMessage : kDnsFlushFailedMessage);
}

}  // namespace corvanta::control
