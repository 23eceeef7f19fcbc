#include "proxy/upstream_relay.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "proxy/direct_resolver.hpp"
#include "proxy/physical_connect.hpp"
#include "proxy/relay.hpp"

namespace corvanta::proxy {
namespace {

// A text of UpstreamTexts, already checked against its argument types, in
// the form that formatting takes at run time.
template <typename... Args>
auto checked(const fmt::basic_format_string<char, Args...>& text) {
    return fmt::runtime(fmt::string_view(text));
}

}  // namespace

asio::awaitable<base::Result<void>> relay_through_upstream(std::unique_ptr<ProxyStream> stream,
                                                           const proto::ProxyServer& server,
                                                           const proto::TargetAddr& target,
                                                           const UpstreamHandshake& handshake,
                                                           const UpstreamTexts& texts, spdlog::logger& log) {
    auto proxy_addr = co_await resolve_via_physical_nic(server.server, server.port);
    if (!proxy_addr) {
        co_return std::move(proxy_addr).error().context(
            fmt::format(checked(texts.resolve_failed), server.server, server.port));
    }
    const std::string proxy_text = proxy_addr->to_string();
    log.debug(checked(texts.connecting), proxy_text, target.to_string());

    auto sock = co_await connect_via_physical_nic(*proxy_addr);
    if (!sock) {
        co_return std::move(sock).error().context(fmt::format(checked(texts.connect_failed), proxy_text));
    }
    auto negotiated = co_await handshake(*sock);
    if (!negotiated) {
        co_return std::move(negotiated).error().context(
            fmt::format(checked(texts.handshake_failed), proxy_text, target.to_string()));
    }

    auto counts = co_await relay_both_ways(std::move(stream), std::move(*sock));
    if (!counts) co_return std::move(counts).error();
    log.trace(checked(texts.relayed), counts->upload, counts->download);
    co_return base::ok();
}

}  // namespace corvanta::proxy
