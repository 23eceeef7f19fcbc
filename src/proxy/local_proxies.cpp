#include "proxy/local_proxies.hpp"

#include "proxy/own_host.hpp"

namespace corvanta::proxy {

bool is_local_proxy(const proto::OutboundConfig& outbound) {
    if (!outbound.protocol.is_proxy()) return false;
    const auto& proxy = outbound.protocol.proxy;
    return names_this_computer(proto::TargetAddr::domain(proxy.server, proxy.port));
}

std::vector<LocalProxy> local_proxies(const std::vector<proto::OutboundConfig>& outbounds) {
    std::vector<LocalProxy> found;
    for (const auto& outbound : outbounds) {
        if (is_local_proxy(outbound)) found.push_back({outbound.tag, outbound.protocol.proxy.port});
    }
    return found;
}

}  // namespace corvanta::proxy
