// POST /api/system/flush_dns's work: forget every fake address, then empty
// the system's DNS cache (platform/dns_cache.hpp). The texts are the same on
// both systems.
#pragma once

#include <string>

#include "base/command_runner.hpp"

namespace corvanta::engine {
class FakeIpPool;
}

namespace corvanta::control {

inline constexpr const char* kDnsFlushedMessage =
    "Windows 本地 DNS 缓存与 Fake-IP 映射池已清空，DNS 解析链路已重置。";
inline constexpr const char* kDnsFlushFailedMessage =
    "Fake-IP 映射池已清空，但系统 ipconfig /flushdns 执行失败，请检查系统权限。";

// Clears the fake-IP pool, then runs the flush tool; true when it ran and
// ended with exit code 0. A tool that cannot start is logged (warn, target
// corvanta_core::api_server). Blocks for the tool.
bool flush_dns(engine::FakeIpPool& fake_ip, base::CommandRunner& runner);

// {"message":...,"success":...}
std::string dns_flush_body(bool flushed);

}  // namespace corvanta::control
