// The configuration records: the YAML document (tun, dns, outbounds, rules)
// held in memory. Plain values; copying a record copies everything in it.
//
// The document is read by from_yaml (config_yaml_reader.cpp, through the
// record reader of yaml_record_reader.hpp) and written by to_yaml
// (config_yaml_writer.cpp); the file on disk: config_file.hpp; the JSON form
// of a rule: rule_json.hpp.
//
// Every record keeps the keys of its mapping that it does not define
// (`unknown`, unknown_keys.hpp), so that writing the configuration back
// keeps them where they stood. They change nothing, except in a rule: a rule
// with a key this program does not know is skipped (it matches nothing), as
// its author meant something by that key that it cannot tell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/ip_addr.hpp"
#include "base/result.hpp"
#include "base/service_constants.hpp"
#include "proto/unknown_keys.hpp"

namespace corvanta::base::json {
class Reader;
}

namespace corvanta::proto {

struct TunConfig {
    std::string name = "CorvantaTun";
    std::string address = "10.255.0.2/24";
    std::uint16_t mtu = 1500;
    std::vector<std::string> bypass_subnets = {"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12",
                                               "192.168.0.0/16"};
    UnknownKeys unknown = {};
    bool operator==(const TunConfig&) const = default;
};

struct DnsConfig {
    bool fake_ip = true;
    // Read, kept and written back only: the fake-IP responder, the split
    // route and the outbounds' refusal all use the fixed base::kFakeIpRange.
    std::string fake_ip_pool = base::kFakeIpRange;
    std::vector<base::SocketAddr> upstream = {
        base::SocketAddr(base::Ipv4Addr(223, 5, 5, 5), 53),
        base::SocketAddr(base::Ipv4Addr(119, 29, 29, 29), 53),
    };
    UnknownKeys unknown = {};
    bool operator==(const DnsConfig&) const = default;
};

// The further keys of the Socks5 and Http variants.
struct ProxyServer {
    std::string server;
    std::uint16_t port = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;
    bool operator==(const ProxyServer&) const = default;
};

// How connections through an outbound are made. Variants in declaration
// order: Direct, Block, Socks5, Http (the names as written in the file).
struct OutboundProtocol {
    enum class Kind { Direct, Block, Socks5, Http };
    Kind kind = Kind::Direct;
    ProxyServer proxy;  // meaningful for Socks5 and Http only
    // Entries of the mapping form that the variant does not read (for
    // Direct and Block every one but `type`).
    UnknownKeys unknown = {};

    static OutboundProtocol direct() { return {Kind::Direct, {}}; }
    static OutboundProtocol block() { return {Kind::Block, {}}; }
    static OutboundProtocol socks5(ProxyServer p) { return {Kind::Socks5, std::move(p)}; }
    static OutboundProtocol http(ProxyServer p) { return {Kind::Http, std::move(p)}; }

    bool is_proxy() const { return kind == Kind::Socks5 || kind == Kind::Http; }
    // "Direct", "Block", "Socks5", "Http".
    const char* type_name() const;

    bool operator==(const OutboundProtocol& o) const {
        return kind == o.kind && (!is_proxy() || proxy == o.proxy) && unknown == o.unknown;
    }
};

struct OutboundConfig {
    std::string tag;
    OutboundProtocol protocol;
    UnknownKeys unknown = {};
    bool operator==(const OutboundConfig&) const = default;
};

// An absent list (std::nullopt) is distinct from a present empty list.
struct RuleConfig {
    std::string name;
    std::optional<std::vector<std::string>> applications;
    std::optional<std::vector<std::string>> target_ips;
    std::optional<std::vector<std::string>> domains;
    std::optional<std::vector<std::string>> ports;
    std::string outbound;
    UnknownKeys unknown = {};

    // Whether any criterion is given: a present list counts, even an empty
    // one (which matches nothing).
    bool has_criteria() const { return applications || target_ips || domains || ports; }
    // A rule with a key this program does not know (a misspelt
    // `aplications`) is skipped: it matches nothing, rather than being read
    // without the criterion its author wrote.
    bool skipped() const { return !unknown.empty(); }
    // A rule that matches every connection: no criteria, and not skipped.
    bool matches_everything() const { return !has_criteria() && !skipped(); }

    // The JSON form (rule_json.cpp): appends the compact object, all six keys
    // in key order, absent lists as null.
    void to_json(std::string& out) const;
    // Reads one rule, object or six-element array, from the reader's current
    // value.
    static base::Result<RuleConfig> from_json(base::json::Reader& reader);

    bool operator==(const RuleConfig&) const = default;
};

struct CorvantaConfig {
    TunConfig tun;
    DnsConfig dns;
    std::vector<OutboundConfig> outbounds;
    std::vector<RuleConfig> rules;
    UnknownKeys unknown = {};

    // Reads one YAML document; the error names the key, value or expected
    // form and the line and column. Nothing partial is returned.
    static base::Result<CorvantaConfig> from_yaml(std::string_view text);
    // Writes the configuration as one YAML document that reads back equal,
    // the unknown keys of every record included.
    base::Result<std::string> to_yaml() const;
    // Deep copy.
    CorvantaConfig clone() const { return *this; }

    bool operator==(const CorvantaConfig&) const = default;
};

}  // namespace corvanta::proto
