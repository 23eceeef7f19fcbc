// One captured TCP connection, from the stack's accept to the end of its
// relay: find the owning process, bring a fake destination back to its
// domain, let the rules choose the outbound, record the flow in the
// connection tracker and hand the counted stream to the outbound.
#pragma once

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "base/descriptor_budget.hpp"
#include "base/ip_addr.hpp"
#include "engine/engine.hpp"
#include "engine/fake_ip_pool.hpp"
#include "netstack/tcp_stream.hpp"
#include "proto/model.hpp"
#include "proxy/dispatcher.hpp"
#include "sniffer/process_sniffer.hpp"

namespace corvanta::base {
class BlockingPool;
}

namespace corvanta::engine {

class ConnectionTracker;
class LocalProxyListeners;

// The shared handles every flow decides with.
struct FlowContext {
    std::shared_ptr<sniffer::ProcessSniffer> sniffer;
    std::shared_ptr<FakeIpPool> fake_ip;
    std::shared_ptr<ConnectionTracker> tracker;
    router::RuleEngineHandle rule_engine;
    std::shared_ptr<DispatcherSlot> dispatcher;
    // Where an owner lookup that must read the system's tables waits
    // (the runtime's blocking pool).
    std::shared_ptr<base::BlockingPool> blocking;
    // The proxies on this computer, which tell a local proxy's own flows
    // (they go direct); none: no flow is taken for a local proxy's own.
    std::shared_ptr<LocalProxyListeners> local_proxies;
};

// A flow's share of the descriptor budget (flow_admission.hpp); none where
// nothing is budgeted.
using FlowDescriptors = std::optional<base::DescriptorBudget::Share>;

// The destination the rules and the outbound see: the domain behind a fake
// address of 198.18.0.0/15 that the pool holds (with the dialled port), else
// the dialled address itself. `domain` receives the domain, or stays empty;
// `hold` the pool's hold on the fake address, which the flow keeps while it
// lives, or nothing.
proto::TargetAddr flow_target(const base::SocketAddr& remote, FakeIpPool& pool, std::string& domain,
                              FakeIpHold& hold);

// `local` is the application's end, `remote` the destination it dialled.
// Every outcome is logged (target `corvanta_core::engine`) or silent; none
// is reported to the caller. A connection whose owner is this very process
// (its own traffic looping back into the adapter) is closed at once. One
// that is the own upstream connection of a proxy outbound's proxy on this
// computer (LocalProxyListeners::carries_upstream) goes out by the built-in
// direct outbound, whatever the rules say (recorded under
// kLocalProxyUpstreamRule), for through the proxy it would loop. While such
// an outbound is configured, a flow that the rules would send through a
// proxy therefore waits for its owner before it connects.
// `descriptors` is held until the flow's upstream socket is gone, and
// charged once the owner is known: to the owner, or, for a flow a relay
// carries for others (a local proxy's own, corvanta-agent's), to the
// relays' share; one that may not go on has its connection reset
// (flow_admission.hpp).
asio::awaitable<void> handle_tcp_flow(netstack::TcpStream stream, base::SocketAddr local, base::SocketAddr remote,
                                      FlowContext context, FlowDescriptors descriptors = std::nullopt);

}  // namespace corvanta::engine
