#include "control/system/dns_flush.hpp"

#include "base/log.hpp"
#include "control/server/http_replies.hpp"
#include "engine/fake_ip_pool.hpp"
#include "platform/dns_cache.hpp"

namespace corvanta::control {

bool flush_dns(engine::FakeIpPool& fake_ip, base::CommandRunner& runner) {
    fake_ip.clear();
    auto ran = runner.run(platform::host_dns_cache_flush());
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
