// What a flow does once its owning process is known: record it in the
// connection tracker and log its capture, or, when the owner is this very
// process (its own connection looping back into the adapter), end it.
//
// LateOwner serves a flow that connects before its owner is known: a flow
// whose rules do not depend on the process, and that is not blocked, need
// not wait for the lookup (which may take a walk over the system's tables
// on the blocking pool) and connects meanwhile.
// Once the lookup is done the flow is recorded and logged as above, and
// until then its stream (CountingStream) passes no byte, so that every byte
// is counted for its application. A flow that turns out to be our own is
// ended: its connection is closed through the closer it was given, which
// makes its stream fail and wakes whoever waits on it. A flow that ends
// before its owner is known (its outbound could not connect, say) leaves
// its connection to the LateOwner, which closes it only once the
// lookup is done: the application keeps its socket, and the lookup finds
// it, instead of a closed connection's owner that has gone. Everything of a
// LateOwner but that hand-over happens on the flow's strand.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "base/descriptor_budget.hpp"
#include "base/ip_addr.hpp"
#include "engine/connection_tracker.hpp"
#include "netstack/tcp_stream.hpp"
#include "proto/model.hpp"
#include "router/flow_router.hpp"
#include "sniffer/process_sniffer.hpp"

namespace corvanta::base {
class BlockingPool;
}

namespace corvanta::engine {

// Why the connection of a flow found to be our own ends.
inline constexpr const char* kOwnConnectionMessage = "本进程自身发出的连接，已关闭";
// Why the connection of a flow whose owner may hold no more ends.
inline constexpr const char* kOverBudgetMessage = "捕获连接的描述符份额已用尽，已重置";
// Why a relayed flow ends that a newer one replaced (flow_admission.hpp).
inline constexpr const char* kRelayReplacedMessage = "本机中转连接已达份额，最早的中转连接已重置";

// A decided flow, as it is recorded and logged.
struct CapturedFlow {
    base::SocketAddr local;   // the application's end
    base::SocketAddr remote;  // the destination it dialled
    std::string domain;       // behind a fake address, else ""
    proto::TargetAddr target;
    router::RouteDecision decision;
    // The tag of the outbound the dispatcher gave for the decision's (the
    // first proxy outbound's for "local-socks", say); none when it gave
    // none.
    std::optional<std::string> carried_by;
};

// True (with the warning logged) when `owner` is this process.
bool is_own_connection(const std::optional<proto::ProcessInfo>& owner, const base::SocketAddr& local,
                       const base::SocketAddr& remote);

// Records the flow in `tracker` under its process ("System" without an
// owner) and logs its capture, naming the outbound that carries it (the
// rule's tag when none does); the counters the flow's stream adds to.
FlowRegistration record_captured_flow(ConnectionTracker& tracker, const std::optional<proto::ProcessInfo>& owner,
                                      const CapturedFlow& flow);

class LateOwner {
public:
    // How the flow's connection ends (netstack::TcpStream::closer), for an
    // owner that is our own process, for one that may hold no more,
    // and for a relayed flow that a newer one replaced.
    struct Closers {
        std::function<void()> own;
        std::function<void()> refused;
        std::function<void()> replaced;
    };
    // Whether a flow of this owner is carried by a relay for others
    // (flow_admission.hpp: relays_for_others); none: never.
    using RelayTest = std::function<asio::awaitable<bool>(const std::optional<proto::ProcessInfo>& owner)>;
    // Starts the lookup on `strand`, the flow's (a slow one waits on
    // `pool`); the flow is recorded in `tracker`.
    static std::shared_ptr<LateOwner> start(const asio::any_io_executor& strand,
                                            std::shared_ptr<sniffer::ProcessSniffer> sniffer,
                                            std::shared_ptr<ConnectionTracker> tracker,
                                            std::shared_ptr<base::BlockingPool> pool, CapturedFlow flow,
                                            Closers close, RelayTest relays = nullptr);

    explicit LateOwner(const asio::any_io_executor& strand) : known_event_(strand) {}

    // Waits until the owner is known: the flow's counters, or nothing when
    // the flow is to end.
    asio::awaitable<std::optional<FlowRegistration>> wait();
    // Set once the owner is known and the flow is to end. Apart from the
    // rest, so that whoever reports the flow's end can tell without keeping
    // all of this for as long as the connection lives.
    std::shared_ptr<const std::atomic<bool>> ended() const { return ended_; }
    // Why the flow ended, once `ended` is set.
    const char* end_reason() const { return end_reason_; }
    // The flow let go of its connection: closes it once the owner is known
    // (at once when it is). Any thread.
    void keep_open(netstack::TcpStream stream);
    // The flow's share of the descriptor budget, which its stream holds:
    // charged to the owner once that is known, and the flow ended when the
    // owner may hold no more (flow_admission.hpp). The stream lets go of it
    // (nullptr) before the share goes. Any thread.
    void charge_share(base::DescriptorBudget::Share* share);

private:
    static asio::awaitable<void> look_up(std::shared_ptr<LateOwner> self,
                                         std::shared_ptr<sniffer::ProcessSniffer> sniffer,
                                         std::shared_ptr<ConnectionTracker> tracker,
                                         std::shared_ptr<base::BlockingPool> pool, CapturedFlow flow,
                                         Closers close, RelayTest relays);

    // Charges the share the stream named, if any, to the owner or, for a
    // relayed flow, to the relays (ended by `replaced` when a newer one
    // replaces it); false when the owner may hold no more.
    bool charged(const std::optional<proto::ProcessInfo>& owner, bool relayed, std::function<void()> replaced);

    // An event: it never expires by itself and is cancelled once the owner
    // is known, which wakes every waiter.
    asio::steady_timer known_event_;
    bool known_ = false;
    std::optional<FlowRegistration> registration_;
    std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
    const char* end_reason_ = kOwnConnectionMessage;
    // The connection kept open for the lookup; `settled_` once it is done.
    std::mutex held_mu_;
    bool settled_ = false;
    std::optional<netstack::TcpStream> held_;
    base::DescriptorBudget::Share* share_ = nullptr;  // under held_mu_
};

}  // namespace corvanta::engine
