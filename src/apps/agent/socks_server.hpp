// The agent's SOCKS5 server side, one task per accepted connection: no
// authentication, CONNECT only. It finds the local process that opened the
// connection, decides by the rules, confirms the request and hands the
// connection to the outbound the rules name. Log target
// "corvanta_agent::daemon".
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "apps/agent/agent_stats.hpp"
#include "apps/agent/client_places.hpp"
#include "apps/agent/refused_clients.hpp"
#include "base/descriptor_budget.hpp"
#include "base/ip_addr.hpp"
#include "base/result.hpp"
#include "proxy/dispatcher.hpp"
#include "router/flow_router.hpp"
#include "sniffer/process_sniffer.hpp"

namespace corvanta::apps::agent {

// How long a client has for its greeting and request together.
inline constexpr std::chrono::milliseconds kHandshakeLimit{10'000};
inline constexpr const char* kHandshakeTimeoutMessage = "客户端未在 10 秒内完成 SOCKS5 握手";

// What every client task shares with the daemon; only the counters and the
// memory of refused clients change.
struct ClientHandles {
    std::shared_ptr<AgentStats> stats;
    std::shared_ptr<sniffer::ProcessSniffer> sniffer;
    std::shared_ptr<const router::FlowRouter> router;
    std::shared_ptr<const proxy::OutboundDispatcher> dispatcher;
    std::shared_ptr<RefusedClients> refused = std::make_shared<RefusedClients>();
    std::chrono::milliseconds handshake_limit = kHandshakeLimit;
};

// The process name of a client whose owner is not known.
inline constexpr const char* kUnknownProcess = "<未知进程>";

// TCP_NODELAY, then keep-alive after 15 s idle with probes every 5 s. A
// failure of the first is returned (keep-alive is then not tried); one of
// keep-alive is ignored.
base::Result<void> configure_client_socket(asio::ip::tcp::socket& stream);

// Whether the client's port names a socket of this computer, whose owner the
// system table knows: a loopback peer, or one whose address is the accepted
// socket's own. A remote client chooses its source port freely and would
// otherwise get the rules of whatever local process holds that port.
bool peer_is_on_this_computer(const base::IpAddr& peer, const base::IpAddr& local);

// Serves one connection to its end: socket options, owner, its `places`
// charged to the owner's account (when given: a client past its share is
// closed, kOverPlacesMessage), greeting (05 00 whatever is offered),
// request, decision (the INFO capture line), the 10-byte success reply,
// then the outbound's relay, whose stream holds the places from then on. Greeting and request
// must arrive within the handshake limit. A refusal closes the connection
// without a reply, except for a request for this computer itself, by address
// or by a name that resolves to it (refused with REP 0x02, logged once per
// client address: the agent runs with rights its clients may not have), or
// for a name that cannot be resolved (REP 0x04). Only a connection that got
// the success reply is counted; a relay that fails counts as failed and logs
// a warning. Names in log lines have their control characters escaped.
// Returns the error that ended the connection.
inline constexpr const char* kOverPlacesMessage = "客户端的账户已占满其名额，或名额已耗尽";
asio::awaitable<base::Result<void>> handle_socks_client(
    asio::ip::tcp::socket stream, base::SocketAddr peer, ClientHandles handles,
    std::optional<base::DescriptorBudget::Share> places = std::nullopt);

// Starts handle_socks_client on the stream's executor without waiting for
// it; its error is logged at debug level with the peer's address. The
// client's places in the descriptor budget go once both its sockets have.
void spawn_socks_client(asio::ip::tcp::socket stream, base::SocketAddr peer, ClientHandles handles,
                        base::DescriptorBudget::Share places);

}  // namespace corvanta::apps::agent
