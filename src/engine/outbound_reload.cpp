#include "engine/outbound_reload.hpp"

#include "engine/engine_log.hpp"
#include "engine/local_proxy_listeners.hpp"
#include "engine/outbound_bypass.hpp"
#include "engine/runtime.hpp"
#include "engine/route_manager.hpp"
#include "proxy/dispatcher.hpp"

namespace corvanta::engine {

void reload_outbounds(Runtime& runtime, const proto::CorvantaConfig& config) {
    auto dispatcher = std::make_shared<const proxy::OutboundDispatcher>(config.outbounds, runtime.direct());
    // A proxy on this computer that is new has its listener's account noted
    // before any flow can be sent to it.
    if (auto local_proxies = runtime.capture().local_proxies()) local_proxies->note(dispatcher->local_proxies(), dispatcher->tags());
    runtime.dispatcher()->store(std::move(dispatcher));
    lg().info("已动态热更新 OutboundDispatcher 出站节点配置 (共 {} 个节点)", config.outbounds.size());

    if (!runtime.capture_active()) return;
    auto capture = runtime.capture().routes();
    if (!capture) return;
    std::lock_guard g(capture->manager->mu);
    // A stop that began meanwhile has removed the run's routes under this
    // lock, or will once it is free: nothing may be added after that.
    if (!runtime.capture_active()) return;
    add_outbound_bypass_routes(*capture->manager, config, capture->physical.if_index, capture->physical.gateway,
                               runtime.os().bypass_lookups);
}

}  // namespace corvanta::engine
