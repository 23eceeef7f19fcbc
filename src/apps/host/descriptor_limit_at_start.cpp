/*
 * Reports on the logger whether raising the descriptor limit worked.
 */
#include "apps/host/descriptor_limit_at_start.hpp"

#include "platform/descriptor_limit.hpp"

namespace corvanta::apps::host {

void raise_descriptor_limit_at_start(spdlog::logger& log) {
    const auto change = platform::raise_descriptor_limit();
    if (!change) return;
    // Tested before the rise, so a partial gain still warns: 1024 raised to 4096 under 8192 logs
    // 4096 and 8192.
    if (change->now < change->hard) {
        log.warn("无法将文件描述符上限从 {} 提高到 {}，可同时处理的连接数将受限", change->now, change->hard);
    } else if (change->now > change->before) {
        log.debug("文件描述符上限已从 {} 提高到 {}", change->before, change->now);
    }
}

}  // namespace corvanta::apps::host
