// CorvantaConfig::from_yaml: the configuration document read into records
// (yaml_record_reader.hpp says how values are read).
#include <string_view>

#include "proto/config.hpp"
#include "proto/config_notes.hpp"
#include "proto/yaml_record_reader.hpp"

namespace corvanta::proto {
namespace {

using base::Result;

constexpr std::string_view kRootKeys[] = {"tun", "dns", "outbounds", "rules"};
constexpr std::string_view kTunKeys[] = {"name", "address", "mtu", "bypass_subnets"};
constexpr std::string_view kDnsKeys[] = {"fake_ip", "fake_ip_pool", "upstream"};

Result<void> discard(Result<yaml::RecordReader::Seen> r) {
    if (!r) return std::move(r).error();
    return {};
}

Result<void> read_tun(yaml::RecordReader& in, TunConfig& t) {
    t = TunConfig{};
    return discard(in.read_record("struct TunConfig", kTunKeys, [&](int k) -> Result<void> {
        switch (k) {
            case 0: { CV_TRY_ASSIGN(t.name, in.read_text()); return {}; }
            case 1: { CV_TRY_ASSIGN(t.address, in.read_text()); return {}; }
            case 2: { CV_TRY_ASSIGN(t.mtu, in.read_u16()); return {}; }
            default: return in.read_texts(t.bypass_subnets);
        }
    }, &t.unknown));
}

Result<void> read_dns(yaml::RecordReader& in, DnsConfig& d) {
    d = DnsConfig{};
    return discard(in.read_record("struct DnsConfig", kDnsKeys, [&](int k) -> Result<void> {
        switch (k) {
            case 0: { CV_TRY_ASSIGN(d.fake_ip, in.read_bool()); return {}; }
            // Kept as text and written back, never used: the responder, the
            // split route 198.18.0.0/15 and the outbounds' refusal of fake
            // addresses all work on the one fixed range (base::kFakeIpRange),
            // so another range here would send fake addresses past the
            // adapter's route and let stale ones through to the outbounds.
            case 1: { CV_TRY_ASSIGN(d.fake_ip_pool, in.read_text()); return {}; }
            default:
                d.upstream.clear();
                return in.read_list([&]() -> Result<void> {
                    CV_TRY_ASSIGN(auto a, in.read_socket_addr());
                    d.upstream.push_back(a);
                    return {};
                });
        }
    }, &d.unknown));
}

}  // namespace

Result<CorvantaConfig> CorvantaConfig::from_yaml(std::string_view text) { return read_config_yaml(text, nullptr); }

Result<CorvantaConfig> read_config_yaml(std::string_view text, std::vector<yaml::SkippedKey>* skipped) {
    CV_TRY_ASSIGN(auto doc, yaml::Document::parse(text));
    yaml::RecordReader in(doc);
    in.note_skipped(skipped);
    CorvantaConfig cfg;
    enum { Tun, Dns, Outbounds, Rules };
    CV_TRY_ASSIGN(auto seen, in.read_record("struct CorvantaConfig", kRootKeys, [&](int k) -> Result<void> {
        switch (k) {
            case Tun: return read_tun(in, cfg.tun);
            case Dns: return read_dns(in, cfg.dns);
            case Outbounds: return in.read_outbounds(cfg.outbounds);
            default: return in.read_rules(cfg.rules);
        }
    }, &cfg.unknown));
    CV_TRY(in.require(seen, kRootKeys, 0b1111));
    return cfg;
}

}  // namespace corvanta::proto
