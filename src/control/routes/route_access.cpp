#include "control/routes/route_access.hpp"

#include "base/blocking_pool.hpp"
#include "control/routes/relayed_peer.hpp"
#include "control/server/http_framing.hpp"
#include "control/state/api_state.hpp"
#include "sniffer/process_sniffer.hpp"

namespace corvanta::control {
namespace {

// The owner's check: whether the account that holds the client's end of the
// connection may change the routing. The owners are asked now, not taken
// from the accept: the file's owner may have changed since.
asio::awaitable<std::optional<std::string>> requester_refusal(ApiState& state, const HttpRequest& request) {
    if (!request.client.account || !state.accounts) co_return kUnknownRequesterRefusal;
    auto decide = [&state, &request, config = state.config_file]() -> std::optional<std::string> {
        return owner_refusal(request.client.account, state.accounts->own(), state.accounts->file_owner(config));
    };
    co_return co_await base::run_blocking(*state.blocking, decide);
}

}  // namespace

RequestClient identify_client(ApiState& state, const base::SocketAddr& client_end, const base::SocketAddr& server_end) {
    RequestClient client;
    if (!state.sniffer || !state.accounts) return client;
    client.requester = state.sniffer->connection_owner(sniffer::SocketEnds{client_end, server_end});
    if (client.requester) client.account = state.accounts->of_requester(*client.requester);
    if (client.account) {
        client.owner = client.account == state.accounts->own() ||
                       client.account == state.accounts->file_owner(state.config_file);
    }
    return client;
}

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
