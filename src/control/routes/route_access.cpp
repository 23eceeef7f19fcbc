#include "control/routes/route_access.hpp"

#include "base/blocking_pool.hpp"
#include "control/routes/relayed_peer.hpp"
#include "control/server/http_framing.hpp"
#include "control/state/api_state.hpp"
#include "control/state/config_store.hpp"
#include "sniffer/process_sniffer.hpp"

namespace corvanta::control {
namespace {

// The owner's check: who holds the client's end of the connection, as the
// launch finds it, and whether that account may change the routing.
asio::awaitable<std::optional<std::string>> requester_refusal(ApiState& state, const HttpRequest& request) {
    if (!request.peer || !request.local || !state.sniffer || !state.accounts) co_return kUnknownRequesterRefusal;
    const sniffer::SocketEnds client{*request.peer, *request.local};
    auto decide = [&state, client, config = state.file(kConfigFileName)]() -> std::optional<std::string> {
        std::optional<platform::Account> requester;
        if (const auto who = state.sniffer->connection_owner(client)) requester = state.accounts->of_requester(*who);
        return owner_refusal(requester, state.accounts->own(), state.accounts->file_owner(config));
    };
    co_return co_await base::run_blocking(*state.blocking, decide);
}

}  // namespace

std::optional<std::string> owner_refusal(const std::optional<platform::Account>& requester,
                                         const std::optional<platform::Account>& service,
                                         const std::optional<platform::Account>& config_owner) {
    if (!requester) return kUnknownRequesterRefusal;
    if (requester == service || requester == config_owner) return std::nullopt;
    return kNotOwnerRefusal;
}

asio::awaitable<std::optional<std::string>> access_refusal(ApiState& state, const HttpRequest& request,
                                                           RouteAccess access) {
    switch (access) {
        case RouteAccess::read:
        case RouteAccess::agent_report:
            co_return std::nullopt;
        case RouteAccess::change_config:
        case RouteAccess::service_rights:
            // The owner's check first: it asks the kernel about one socket,
            // where the relay's check reads the images of the processes and
            // the descriptors of the few that can relay.
            if (auto refused = co_await requester_refusal(state, request)) co_return refused;
            [[fallthrough]];
        case RouteAccess::as_requester:
            co_return co_await relayed_request_refusal(state, request);
    }
    co_return std::nullopt;
}

}  // namespace corvanta::control
