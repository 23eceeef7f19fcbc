/*
 * Builds a table from tags to shared outbound objects and decides which entry a requested tag
 * leads to. The constructor enters the built-ins, lays the configured outbounds over them and
 * notes the first tag and the first proxy tag. All the rules of choice are in resolve; get,
 * resolved_tag and blocks go through it, so they cannot disagree. The check for stray rules builds
 * a table of its own and compares the exact lookup with the forgiving one.
 */
#include "proxy/dispatcher.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/log_text.hpp"
#include "base/service_constants.hpp"
#include "proxy/block_outbound.hpp"
#include "proxy/direct_outbound.hpp"
#include "proxy/http_outbound.hpp"
#include "proxy/socks5_outbound.hpp"

namespace corvanta::proxy {

OutboundHandle make_outbound(const proto::OutboundConfig& outbound, const DirectPathHandle& path) {
    using Kind = proto::OutboundProtocol::Kind;
    const proto::OutboundProtocol& protocol = outbound.protocol;
    switch (protocol.kind) {
        case Kind::Direct: return std::make_shared<const DirectOutbound>(path);
        case Kind::Block: return std::make_shared<const BlockOutbound>();
        case Kind::Socks5: return std::make_shared<const Socks5Outbound>(protocol.proxy, path, outbound.tag);
        case Kind::Http: return std::make_shared<const HttpOutbound>(protocol.proxy, path, outbound.tag);
    }
    // Reached only if kind holds none of the values above; the connection then goes out directly.
    return std::make_shared<const DirectOutbound>(path);
}

OutboundDispatcher::OutboundDispatcher(const std::vector<proto::OutboundConfig>& outbounds,
                                       const DirectPathHandle& path)
    : direct_(std::make_shared<const DirectOutbound>(path)), local_proxies_(proxy::local_proxies(outbounds)) {
    // "direct" and "default" share this object with direct_. A configured outbound tagged "direct"
    // replaces the table entry below but leaves direct_ as it is.
    outbounds_["direct"] = direct_;
    outbounds_["default"] = direct_;
    outbounds_["block"] = std::make_shared<const BlockOutbound>();
    for (std::size_t i = 0; i < outbounds.size(); ++i) {
        const auto& o = outbounds[i];
        if (i == 0) default_tag_ = o.tag;
        // Only the first proxy is noted: with a direct outbound "a", then SOCKS5 "b" and HTTP "c",
        // default_tag_ is "a" and proxy_tag_ is "b".
        if (o.protocol.is_proxy() && !proxy_tag_) proxy_tag_ = o.tag;
        outbounds_[o.tag] = make_outbound(o, path);
    }
}

OutboundHandle OutboundDispatcher::find(std::string_view tag) const {
    auto it = outbounds_.find(std::string(tag));
    return it == outbounds_.end() ? nullptr : it->second;
}

std::optional<std::string_view> OutboundDispatcher::resolve(std::string_view tag) const {
    if (tag == "block" || tag == "direct" || tag == "default") return tag;  // always in the table
    const bool proxy_alias = tag == "proxy" || tag == base::kLocalSocksTag;
    // An alias skips its own entry at first: with a blocking outbound tagged "proxy" and a SOCKS5
    // one tagged "us", "proxy" leads to "us". Its own entry is used two lines below, when there is
    // no proxy at all.
    if (!proxy_alias && find(tag)) return tag;
    if (proxy_tag_) return *proxy_tag_;
    if (proxy_alias && find(tag)) return tag;
    return std::nullopt;
}

OutboundHandle OutboundDispatcher::get(std::string_view tag) const {
    const auto resolved = resolve(tag);
    // Each tag that resolve returns is in the table, so find gives no null here.
    return resolved ? find(*resolved) : nullptr;
}

std::optional<std::string> OutboundDispatcher::resolved_tag(std::string_view tag) const {
    const auto resolved = resolve(tag);
    if (!resolved) return std::nullopt;
    // Copied, because the view may point into the caller's text.
    return std::string(*resolved);
}

bool OutboundDispatcher::blocks(std::string_view tag) const {
    // The object's type decides, so a blocking outbound tagged "ads" counts too. When get gives
    // null, the cast gives null as well and the answer is false.
    return dynamic_cast<const BlockOutbound*>(get(tag).get()) != nullptr;
}

std::vector<std::string> OutboundDispatcher::tags() const {
    std::vector<std::string> out;
    out.reserve(outbounds_.size());
    for (const auto& [tag, _] : outbounds_) out.push_back(tag);
    // The hash table has no order of its own; sorting makes the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<StrayOutbound> stray_outbounds(const proto::CorvantaConfig& config) {
    // Only its table is read; no flow goes out by it, so it needs no path.
    const OutboundDispatcher dispatcher(config.outbounds, nullptr);
    std::vector<StrayOutbound> out;
    for (const auto& rule : config.rules) {
        if (dispatcher.has(rule.outbound)) continue;
        std::optional<std::string> fallback;
        // The exact lookup has failed already, so get can succeed only by way of the first proxy,
        // and proxy_tag is set whenever this branch is taken.
        if (dispatcher.get(rule.outbound)) fallback = dispatcher.proxy_tag();
        out.push_back(StrayOutbound{rule.name, rule.outbound, std::move(fallback)});
    }
    return out;
}

void warn_stray_outbounds(const proto::CorvantaConfig& config, std::string_view log_target) {
    auto& lg = base::log::target(log_target);
    for (const auto& stray : stray_outbounds(config)) {
        if (stray.fallback) {
            lg.warn("规则 [{}] 指定的出站 [{}] 不存在，其连接将改走第一个代理出站 [{}]",
                    base::loggable(stray.rule_name), base::loggable(stray.tag), base::loggable(*stray.fallback));
        } else {
            lg.warn("规则 [{}] 指定的出站 [{}] 不存在，且没有可用的代理出站，其连接将被关闭",
                    base::loggable(stray.rule_name), base::loggable(stray.tag));
        }
    }
}

}  // namespace corvanta::proxy
