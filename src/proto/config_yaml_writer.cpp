// CorvantaConfig::to_yaml: the whole configuration as one block-style YAML
// document, every key of every record in key order, so that reading the text
// back gives the same configuration. The keys a record does not define go
// back where they stood: after the record's key they followed in the file.
#include <algorithm>
#include <string>
#include <vector>

#include "proto/config.hpp"
#include "proto/yaml_writer.hpp"

namespace corvanta::proto {
namespace {

// One record's mapping: its own keys in the order they are written, each
// followed by the unknown keys that followed it in the file.
class RecordWriter {
public:
    // `own`: keys the record writes itself, which a kept entry never
    // repeats. Given, the record is read back by its field names only, so a
    // kept entry under a collection key is not written either. (A Direct
    // protocol keeps whatever it holds beside `type`, a `server` or a
    // `[k]: v` say; made a proxy, it writes its own `server`, and could not
    // be read with the other.)
    RecordWriter(yaml::Writer& w, const UnknownKeys& unknown, std::vector<std::string_view> own = {})
        : w_(w), unknown_(unknown), own_(std::move(own)) {
        w_.begin_mapping();
        put_unknown_after("");
    }
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    // Writes the key, then `value()` writes its value.
    template <class F>
    void entry(std::string_view key, F&& value) {
        w_.key(key);
        value();
        written_.push_back(key);
        put_unknown_after(key);
    }

    void end() {
        // Those that followed a key the record no longer writes (a proxy's
        // `port` when the outbound became Direct) end the mapping.
        for (const auto& u : unknown_)
            if (!u.after.empty() && std::find(written_.begin(), written_.end(), u.after) == written_.end()) put(u);
        w_.end_mapping();
    }

private:
    void put_unknown_after(std::string_view key) {
        for (const auto& u : unknown_)
            if (u.after == key) put(u);
    }
    void put(const UnknownKey& u) {
        if (!own_.empty() && (u.key.kind != YamlNode::Kind::scalar ||
                              std::find(own_.begin(), own_.end(), u.key.text) != own_.end()))
            return;
        w_.key(u.key);
        w_.node(u.value);
    }

    yaml::Writer& w_;
    const UnknownKeys& unknown_;
    const std::vector<std::string_view> own_;
    std::vector<std::string_view> written_;
};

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
    RecordWriter r(w, t.unknown);
    r.entry("name", [&] { w.text(t.name); });
    r.entry("address", [&] { w.text(t.address); });
    r.entry("mtu", [&] { w.plain(std::to_string(t.mtu)); });
    r.entry("bypass_subnets", [&] { write_texts(w, t.bypass_subnets); });
    r.end();
}

void write_dns(yaml::Writer& w, const DnsConfig& d) {
    RecordWriter r(w, d.unknown);
    r.entry("fake_ip", [&] { w.plain(d.fake_ip ? "true" : "false"); });
    r.entry("fake_ip_pool", [&] { w.text(d.fake_ip_pool); });
    r.entry("upstream", [&] {
        w.begin_sequence();
        for (const auto& a : d.upstream) w.text(a.to_string());
        w.end_sequence();
    });
    r.end();
}

void write_protocol(yaml::Writer& w, const OutboundProtocol& p) {
    // A Direct or Block protocol keeps any entry; a proxy only those it
    // reads back.
    RecordWriter r(w, p.unknown,
                   p.is_proxy() ? std::vector<std::string_view>{"type", "server", "port", "username", "password"}
                                : std::vector<std::string_view>{});
    r.entry("type", [&] { w.plain(p.type_name()); });
    if (p.is_proxy()) {
        r.entry("server", [&] { w.text(p.proxy.server); });
        r.entry("port", [&] { w.plain(std::to_string(p.proxy.port)); });
        r.entry("username", [&] { write_optional_text(w, p.proxy.username); });
        r.entry("password", [&] { write_optional_text(w, p.proxy.password); });
    }
    r.end();
}

void write_outbound(yaml::Writer& w, const OutboundConfig& o) {
    RecordWriter r(w, o.unknown);
    r.entry("tag", [&] { w.text(o.tag); });
    r.entry("protocol", [&] { write_protocol(w, o.protocol); });
    r.end();
}

void write_rule(yaml::Writer& w, const RuleConfig& rule) {
    RecordWriter r(w, rule.unknown);
    r.entry("name", [&] { w.text(rule.name); });
    r.entry("applications", [&] { write_optional_texts(w, rule.applications); });
    r.entry("target_ips", [&] { write_optional_texts(w, rule.target_ips); });
    r.entry("domains", [&] { write_optional_texts(w, rule.domains); });
    r.entry("ports", [&] { write_optional_texts(w, rule.ports); });
    r.entry("outbound", [&] { w.text(rule.outbound); });
    r.end();
}

}  // namespace

base::Result<std::string> CorvantaConfig::to_yaml() const {
    yaml::Writer w;
    RecordWriter r(w, unknown);
    r.entry("tun", [&] { write_tun(w, tun); });
    r.entry("dns", [&] { write_dns(w, dns); });
    r.entry("outbounds", [&] {
        w.begin_sequence();
        for (const auto& o : outbounds) write_outbound(w, o);
        w.end_sequence();
    });
    r.entry("rules", [&] {
        w.begin_sequence();
        for (const auto& rule : rules) write_rule(w, rule);
        w.end_sequence();
    });
    r.end();
    return w.finish();
}

}  // namespace corvanta::proto
