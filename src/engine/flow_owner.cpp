#include "engine/flow_owner.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/asio_await.hpp"
#include "base/blocking_pool.hpp"
#include "base/log_limit.hpp"
#include "base/log_text.hpp"
#include "engine/engine_log.hpp"
#include "engine/flow_admission.hpp"
#include "platform/current_process.hpp"

namespace corvanta::engine {

bool is_own_connection(const std::optional<proto::ProcessInfo>& owner, const base::SocketAddr& local,
                       const base::SocketAddr& remote) {
    // (Asked once: the system call would otherwise be made for every flow.)
    static const std::uint32_t own_pid = platform::current_process_id();
    if (!owner || owner->pid != own_pid) return false;
    // Our own outbound connection came back through the adapter: relaying it
    // would dial itself again without end.
    static base::log::LogLimit lines;
    lines.warn(lg(), "捕获到本进程自身发出的连接 (源 {} -> 目标 {})，为防止回环已关闭", local.to_string(),
               remote.to_string());
    return true;
}

FlowRegistration record_captured_flow(ConnectionTracker& tracker, const std::optional<proto::ProcessInfo>& owner,
                                      const CapturedFlow& flow) {
    const std::string process_name = owner ? owner->name : "System";
    FlowRegistration reg = tracker.register_flow(flow.local, flow.remote, process_name, flow.domain,
                                                 flow.decision.rule_name, flow.decision.outbound, flow.carried_by);
    // An alias or a tag that is gone is not what carries the flow: the line
    // names the outbound that does. (Without one, the warning that follows
    // names the rule's tag.)
    const std::string& forwarded_to = flow.carried_by ? *flow.carried_by : flow.decision.outbound;
    // One line per connection, which any local program opens at will.
    static base::log::LogLimit lines;
    lines.info(lg(), "[TUN] 捕获连接: 进程=[{}] (源 {}) -> 目标 [{}] | 命中规则: [{}] -> 转发: [{}]",
               base::loggable(process_name), flow.local.to_string(), base::loggable(flow.target.to_string()),
               base::loggable(flow.decision.rule_name), base::loggable(forwarded_to));
    return reg;
}

std::shared_ptr<LateOwner> LateOwner::start(const asio::any_io_executor& strand,
                                            std::shared_ptr<sniffer::ProcessSniffer> sniffer,
                                            std::shared_ptr<ConnectionTracker> tracker,
                                            std::shared_ptr<base::BlockingPool> pool, CapturedFlow flow,
                                            Closers close, RelayTest relays) {
    auto late = std::make_shared<LateOwner>(strand);
    late->known_event_.expires_at(asio::steady_timer::time_point::max());
    asio::co_spawn(strand,
                   look_up(late, std::move(sniffer), std::move(tracker), std::move(pool), std::move(flow),
                           std::move(close), std::move(relays)),
                   asio::detached);
    return late;
}

asio::awaitable<void> LateOwner::look_up(std::shared_ptr<LateOwner> self,
                                         std::shared_ptr<sniffer::ProcessSniffer> sniffer,
                                         std::shared_ptr<ConnectionTracker> tracker,
                                         std::shared_ptr<base::BlockingPool> pool, CapturedFlow flow,
                                         Closers close, RelayTest relays) {
    // The lookup waits until the flow has started to connect (the flow runs
    // on to its connect before the strand takes this up). The quick way
    // here, on the flow's strand, saves a hop to another thread; the slow
    // way blocks and runs on the blocking pool.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    const sniffer::SocketEnds connection{flow.local, flow.remote};
    std::optional<proto::ProcessInfo> owner;
    if (auto quick = sniffer->quick_lookup(connection)) {
        owner = std::move(*quick);
    } else {
        auto lookup = [sniffer, connection] { return sniffer->lookup_by_local_port(connection); };
        owner = co_await base::run_blocking(*pool, lookup);
    }
    const bool own = is_own_connection(owner, flow.local, flow.remote);
    bool relayed = false;
    if (!own && relays) relayed = co_await relays(owner);
    self->known_ = true;
    if (own) {
        self->ended_->store(true);
        close.own();
    } else if (!self->charged(owner, relayed, std::move(close.replaced))) {
        self->end_reason_ = kOverBudgetMessage;
        self->ended_->store(true);
        close.refused();
    } else {
        self->registration_ = record_captured_flow(*tracker, owner, flow);
    }
    self->known_event_.cancel();
    // A connection kept open for the lookup closes as this ends.
    std::optional<netstack::TcpStream> held;
    {
        std::lock_guard lock(self->held_mu_);
        self->settled_ = true;
        held = std::move(self->held_);
    }
}

void LateOwner::charge_share(base::DescriptorBudget::Share* share) {
    std::lock_guard lock(held_mu_);
    share_ = share;
}

bool LateOwner::charged(const std::optional<proto::ProcessInfo>& owner, bool relayed,
                        std::function<void()> replaced) {
    // Under the lock: the stream may let go of its share meanwhile, on
    // another thread.
    std::lock_guard lock(held_mu_);
    if (share_ == nullptr) return true;
    return relayed ? charge_relayed_flow(*share_, std::move(replaced)) : charge_captured_flow(*share_, owner);
}

void LateOwner::keep_open(netstack::TcpStream stream) {
    std::lock_guard lock(held_mu_);
    // (Once settled, the stream closes as this call returns.)
    if (!settled_) held_.emplace(std::move(stream));
}

asio::awaitable<std::optional<FlowRegistration>> LateOwner::wait() {
    if (!known_) co_await known_event_.async_wait(base::use_tuple);
    co_return registration_;
}

}  // namespace corvanta::engine
