// Outbound tags to outbound objects.
//
// A dispatcher is built whole from the configured outbounds and never
// changed; the engine keeps the current one in a snapshot slot and replaces
// it as a whole when the outbounds change, while flows keep the outbound
// they already took.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "proto/config.hpp"
#include "proxy/direct_resolver.hpp"
#include "proxy/local_proxies.hpp"
#include "proxy/outbound.hpp"

namespace corvanta::proxy {

class OutboundDispatcher {
public:
    // The built-in "direct" and "default" (direct) and "block", then each
    // configured outbound under its tag, a later one replacing an earlier
    // entry of the same tag (built-ins included), all going out by `path`.
    // Never fails.
    OutboundDispatcher(const std::vector<proto::OutboundConfig>& outbounds, const DirectPathHandle& path);

    // "block", "direct", "default": exactly that entry. "proxy" and
    // "local-socks": the first proxy outbound, else the entry of that name.
    // Any other tag: its entry, else the first proxy outbound. Tags are
    // case-sensitive. Empty when nothing results.
    OutboundHandle get(std::string_view tag) const;

    // The tag of the entry `get` gives for `tag` (the first proxy outbound's
    // for a tag that is neither configured nor built in, and for "proxy" and
    // "local-socks"); nothing when `get` gives none.
    std::optional<std::string> resolved_tag(std::string_view tag) const;
    // Whether the entry `get` gives for `tag` is a blocking outbound (it
    // closes every connection), whatever its tag.
    bool blocks(std::string_view tag) const;

    // The first configured outbound's tag, "direct" when there is none.
    const std::string& default_tag() const { return default_tag_; }
    // The first configured SOCKS5 or HTTP outbound's tag.
    const std::optional<std::string>& proxy_tag() const { return proxy_tag_; }
    // Every tag in the table, sorted.
    std::vector<std::string> tags() const;
    // Whether the tag is configured or built in.
    bool has(std::string_view tag) const { return find(tag) != nullptr; }

    // The built-in direct outbound, whatever a configured outbound of the
    // same tag may be: where the engine sends what must go straight out.
    const OutboundHandle& direct() const { return direct_; }
    // The proxy outbounds whose proxy runs on this computer
    // (proxy/local_proxies.hpp), in configuration order.
    const std::vector<LocalProxy>& local_proxies() const { return local_proxies_; }

private:
    OutboundHandle find(std::string_view tag) const;
    // The tag of the entry `get` gives (a view of `tag` or of proxy_tag_).
    std::optional<std::string_view> resolve(std::string_view tag) const;

    std::string default_tag_ = "direct";
    std::optional<std::string> proxy_tag_;
    std::unordered_map<std::string, OutboundHandle> outbounds_;
    OutboundHandle direct_;
    std::vector<LocalProxy> local_proxies_;
};

// A new outbound object for one configured outbound, going out by `path`.
OutboundHandle make_outbound(const proto::OutboundConfig& outbound, const DirectPathHandle& path);

// A rule whose outbound tag is neither configured nor built in ("direct",
// "default", "block"), and where the dispatcher sends its connections
// instead: the first proxy outbound, or nowhere (they are closed). A typo
// in a tag would otherwise send an application through the proxy unseen.
struct StrayOutbound {
    std::string rule_name;
    std::string tag;
    std::optional<std::string> fallback;
    bool operator==(const StrayOutbound&) const = default;
};

// The configuration's stray rules, in rule order.
std::vector<StrayOutbound> stray_outbounds(const proto::CorvantaConfig& config);

// One warning per stray rule, on the logger of `log_target`.
void warn_stray_outbounds(const proto::CorvantaConfig& config, std::string_view log_target);

}  // namespace corvanta::proxy
