/*
 * Picks out the proxy outbounds whose server is this computer; both public functions rest on one
 * helper, so they cannot disagree.
 */
#include "proxy/local_proxies.hpp"

#include "proxy/own_host.hpp"

namespace corvanta::proxy {

namespace {

std::optional<base::IpAddr> local_proxy_ip(const proto::OutboundConfig& outbound) {
    if (!outbound.protocol.is_proxy()) return std::nullopt;
    const auto& proxy = outbound.protocol.proxy;
    return this_computer_address(proto::TargetAddr::domain(proxy.server, proxy.port));
}

}  // namespace

bool is_local_proxy(const proto::OutboundConfig& outbound) { return local_proxy_ip(outbound).has_value(); }

std::vector<LocalProxy> local_proxies(const std::vector<proto::OutboundConfig>& outbounds) {
    std::vector<LocalProxy> found;
    for (const auto& outbound : outbounds) {
        if (auto ip = local_proxy_ip(outbound))
            found.push_back({outbound.tag, base::SocketAddr(*ip, outbound.protocol.proxy.port)});
    }
    return found;
}

}  // namespace corvanta::proxy
