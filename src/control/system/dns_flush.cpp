/*
 * Empties the fake-IP pool and the system's DNS cache, and words the outcome for the route.
 */
#include "control/system/dns_flush.hpp"

#include "base/logger_of.hpp"
#include "control/server/http_replies.hpp"
#include "engine/fake_ip_pool.hpp"
#include "platform/dns_cache.hpp"

namespace corvanta::control {

constexpr auto lg = &base::log::logger_of<"corvanta_core::api_server">;

bool flush_dns(engine::FakeIpPool& fake_ip, base::CommandRunner& runner) {
    // Done first and whatever the tool does later, so a false result still means the pool was
    // cleared, as kDnsFlushFailedMessage tells the user.
    fake_ip.clear();
    auto ran = runner.run(platform::host_dns_cache_flush());
    if (!ran) {
        lg().warn("执行 ipconfig /flushdns 失败: {}", ran.error().message());
        return false;
    }
    return ran->success();
}

std::string dns_flush_body(bool flushed) {
    return success_body(flushed, flushed ? kDnsFlushedMessage : kDnsFlushFailedMessage);
}

}  // namespace corvanta::control
