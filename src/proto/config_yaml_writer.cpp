// CorvantaConfig::to_yaml: the whole configuration as one block-style YAML
// document, every key of every record in key order, so that reading the text
// back gives the same configuration.
#include <string>

#include "proto/config.hpp"
#include "proto/yaml_writer.hpp"

namespace corvanta::proto {
namespace {

void write_texts(yaml::Writer& w, const std::vector<std::string>& list) {
    w.begin_sequence();
    for (const auto& t : list) w.text(t);
    w.end_sequence();
}

void write_optional_texts(yaml::Writer& w, const std::optional<std::vector<std::string>>& list) {
    if (list)
        write_texts(w, *list);
    else
        w.plain("null");
}

void write_optional_text(yaml::Writer& w, const std::optional<std::string>& t) {
    if (t)
        w.text(*t);
    else
        w.plain("null");
}

void write_tun(yaml::Writer& w, const TunConfig& t) {
    w.begin_mapping();
    w.key("name");
    w.text(t.name);
    w.key("address");
    w.text(t.address);
    w.key("mtu");
    w.plain(std::to_string(t.mtu));
    w.key("bypass_subnets");
    write_texts(w, t.bypass_subnets);
    w.end_mapping();
}

void write_dns(yaml::Writer& w, const DnsConfig& d) {
    w.begin_mapping();
    w.key("fake_ip");
    w.plain(d.fake_ip ? "true" : "false");
    w.key("fake_ip_pool");
    w.text(d.fake_ip_pool);
    w.key("upstream");
    w.begin_sequence();
    for (const auto& a : d.upstream) w.text(a.to_string());
    w.end_sequence();
    w.end_mapping();
}

void write_protocol(yaml::Writer& w, const OutboundProtocol& p) {
    w.begin_mapping();
    w.key("type");
    w.plain(p.type_name());
    if (p.is_proxy()) {
        w.key("server");
        w.text(p.proxy.server);
        w.key("port");
        w.plain(std::to_string(p.proxy.port));
        w.key("username");
        write_optional_text(w, p.proxy.username);
        w.key("password");
        write_optional_text(w, p.proxy.password);
    }
    w.end_mapping();
}

void write_rule(yaml::Writer& w, const RuleConfig& r) {
    w.begin_mapping();
    w.key("name");
    w.text(r.name);
    w.key("applications");
    write_optional_texts(w, r.applications);
    w.key("target_ips");
    write_optional_texts(w, r.target_ips);
    w.key("domains");
    write_optional_texts(w, r.domains);
    w.key("ports");
    write_optional_texts(w, r.ports);
    w.key("outbound");
    w.text(r.outbound);
    w.end_mapping();
}

}  // namespace

base::Result<std::string> CorvantaConfig::to_yaml() const {
    yaml::Writer w;
    w.begin_mapping();
    w.key("tun");
    write_tun(w, tun);
    w.key("dns");
    write_dns(w, dns);
    w.key("outbounds");
    w.begin_sequence();
    for (const auto& o : outbounds) {
        w.begin_mapping();
        w.key("tag");
        w.text(o.tag);
        w.key("protocol");
        write_protocol(w, o.protocol);
        w.end_mapping();
    }
    w.end_sequence();
    w.key("rules");
    w.begin_sequence();
    for (const auto& r : rules) write_rule(w, r);
    w.end_sequence();
    w.end_mapping();
    return w.finish();
}

}  // namespace corvanta::proto
