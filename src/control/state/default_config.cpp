/*
 * Supplies the built-in configuration used when the file gives none: a TUN device, fake-IP DNS,
 * two outbounds and four rules.
 */
#include "control/state/default_config.hpp"

#include "base/service_constants.hpp"

namespace corvanta::control {

proto::CorvantaConfig builtin_default_config() {
    using proto::OutboundConfig;
    using proto::OutboundProtocol;
    using proto::RuleConfig;
    using Strings = std::vector<std::string>;

    proto::CorvantaConfig c;
    c.tun.name = "CorvantaTun";
    c.tun.address = "10.255.0.2/24";
    c.tun.mtu = 1500;
    c.tun.bypass_subnets = {"127.0.0.0/8", "10.0.0.0/8", "192.168.0.0/16"};
    c.dns.fake_ip = true;
    c.dns.fake_ip_pool = base::kFakeIpRange;
    c.dns.upstream = {base::SocketAddr(base::Ipv4Addr(223, 5, 5, 5), 53),
                      base::SocketAddr(base::Ipv4Addr(119, 29, 29, 29), 53)};

    proto::ProxyServer local;
    local.server = base::kLocalProxyHost;
    local.port = base::kLocalProxyPort;
    // Order matters: build_rule_engine takes the first outbound's tag as default. The rules refer
    // to these tags, so renaming one means changing its rules too.
    c.outbounds = {OutboundConfig{base::kLocalSocksTag, OutboundProtocol::socks5(local)},
                   OutboundConfig{"direct", OutboundProtocol::direct()}};

    RuleConfig lan;
    lan.name = "Local & LAN Direct";
    lan.target_ips = Strings{"127.0.0.0/8", "10.0.0.0/8", "192.168.0.0/16"};
    lan.outbound = "direct";

    RuleConfig edge;
    edge.name = "Edge 浏览器走本地 SOCKS5 代理";
    edge.applications = Strings{"msedge.exe", "edge.exe"};
    edge.outbound = base::kLocalSocksTag;

    RuleConfig antigravity;
    antigravity.name = "Antigravity 全套件走代理";
    antigravity.applications = Strings{"Antigravity.exe", "language_server.exe", "*antigravity*"};
    antigravity.outbound = base::kLocalSocksTag;

    // No application or address is set, so nothing here narrows what the rule applies to.
    RuleConfig catch_all;
    catch_all.name = "Default";
    catch_all.outbound = "direct";

    c.rules = {lan, edge, antigravity, catch_all};
    return c;
}

}  // namespace corvanta::control
