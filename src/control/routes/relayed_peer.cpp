#include "control/server/relayed_peer.hpp"

#include <string_view>

#include "base/blocking_pool.hpp"
#include "base/unicode.hpp"
#include "control/server/http_framing.hpp"
#include "control/state/api_state.hpp"
#include "platform/current_process.hpp"
#include "platform/path_text.hpp"
#include "sniffer/process_sniffer.hpp"

namespace corvanta::control {

bool is_relay_of_ours(const proto::ProcessInfo& holder, std::uint32_t own_pid) {
    if (holder.pid == own_pid) return true;
    if (!holder.path) return false;
    std::string name = base::ascii_lowercase(platform::path_to_utf8_lossy(holder.path->filename()));
    // Linux names the image of a process whose file was replaced so.
    constexpr std::string_view kReplaced = " (deleted)";
    if (name.ends_with(kReplaced)) name.resize(name.size() - kReplaced.size());
    if (name.ends_with(".exe")) name.resize(name.size() - 4);
    return name == "corvanta-agent";
}

asio::awaitable<std::optional<std::string>> relayed_request_refusal(ApiState& state, const HttpRequest& request) {
    if (!request.peer || !request.local || !state.sniffer) co_return std::nullopt;
    const sniffer::SocketEnds client{*request.peer, *request.local};
    auto find = [&state, client] { return state.sniffer->connection_process(client); };
    const auto holder = co_await base::run_blocking(*state.blocking, find);
    if (holder && is_relay_of_ours(*holder, platform::current_process_id())) co_return kRelayedRequestRefusal;
    co_return std::nullopt;
}

}  // namespace corvanta::control
