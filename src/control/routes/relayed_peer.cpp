/*
 * Finds out whether a relay holds the client's end of a connection and words the refusal. Proxy
 * addresses are taken from the configuration, passed as candidates to the process lookup on the
 * blocking pool, and the index it returns is turned back into an outbound's tag.
 */
#include "control/routes/relayed_peer.hpp"

#include <string_view>

#include "base/async_rwlock.hpp"
#include "base/blocking_pool.hpp"
#include "control/server/http_framing.hpp"
#include "control/state/api_state.hpp"
#include "control/state/config_store.hpp"
#include "platform/current_process.hpp"
#include "proxy/local_proxies.hpp"
#include "sniffer/agent_image.hpp"
#include "sniffer/process_sniffer.hpp"

namespace corvanta::control {

std::string local_proxy_refusal(const std::string& tag) {
    return "请求经由本机代理出站节点【" + tag + "】的代理程序转发，已拒绝";
}

asio::awaitable<std::optional<std::string>> relayed_request_refusal(ApiState& state, const HttpRequest& request) {
    if (!request.peer || !request.local || !state.sniffer) co_return std::nullopt;
    std::vector<proxy::LocalProxy> proxies;
    {
        // The inner scope releases the read lock before the lookup, which may be slow.
        auto config = co_await state.config->config.read();
        proxies = proxy::local_proxies(config->outbounds);
    }
    const sniffer::SocketEnds client{*request.peer, *request.local};
    sniffer::RelayCandidates candidates{platform::current_process_id(), &sniffer::is_agent_image, {}};
    // Keeps the order of proxies, because the holder's index is used on that list: index 1 names
    // proxies[1].
    for (const auto& local : proxies) candidates.proxy_listeners.push_back(local.address);
    auto find = [&state, client, &candidates, &proxies]() -> std::optional<std::string> {
        const auto holder = state.sniffer->relay_holding(client, candidates);
        if (!holder) return std::nullopt;
        // A holder without a usable index gets the general refusal, as no tag can be named.
        if (!holder->proxy || *holder->proxy >= proxies.size()) return kRelayedRequestRefusal;
        return local_proxy_refusal(proxies[*holder->proxy].tag);
    };
    co_return co_await base::run_blocking(*state.blocking, find);
}

}  // namespace corvanta::control
