#include "engine/packet_pumps.hpp"

#include <chrono>
#include <exception>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "base/asio_await.hpp"
#include "base/blocking_pool.hpp"
#include "base/flow_strand.hpp"
#include "base/log_limit.hpp"
#include "engine/engine_log.hpp"
#include "engine/flow_admission.hpp"
#include "netstack/flow_lane.hpp"

namespace corvanta::engine {

void PacketQueue::give_spare(std::vector<std::vector<std::uint8_t>>& buffers) {
    std::lock_guard g(spare_mu_);
    spare_.give(buffers);
}

void PacketQueue::take_spare(std::vector<std::vector<std::uint8_t>>& out) {
    std::lock_guard g(spare_mu_);
    spare_.take(out);
}

void tun_reader_thread(RunningFlag running, std::shared_ptr<platform::TunSession> session, PacketQueues queues) {
    std::vector<base::IpPacket> batch;
    std::vector<std::vector<base::IpPacket>> by_lane(queues.size());
    std::vector<std::vector<std::uint8_t>> spare;
    bool receivers = true;
    while (receivers && running->load()) {
        if (spare.empty())
            for (auto& q : queues) q->take_spare(spare);
        // Whatever the adapter holds already comes in one batch and costs one
        // wake-up of each lane it goes to.
        auto got = session->receive_batch(batch, kReadBatch, spare);
        for (auto& p : batch) by_lane[netstack::flow_lane(p.bytes, queues.size())].push_back(std::move(p));
        batch.clear();
        for (std::size_t lane = 0; lane < queues.size(); ++lane) {
            if (!by_lane[lane].empty() && !queues[lane]->push_batch_blocking(by_lane[lane])) receivers = false;
        }
        if (!receivers) break;
        if (!got) {
            // A broken session must not spin the thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (*got == 0) break;  // the session was stopped
    }
    // The queues' sending end is gone: the sink tasks drain them and end.
    for (auto& q : queues) q->close();
}

asio::awaitable<void> adapter_to_stack_task(netstack::PacketSink sink, std::shared_ptr<PacketQueue> queue) {
    std::vector<base::IpPacket> batch;
    std::vector<std::vector<std::uint8_t>> spare;
    // (No co_await in a loop condition: GCC 12 destroys such a variable twice.)
    for (;;) {
        const bool more = co_await queue->pop_batch(batch, kReadBatch);
        if (!more) break;
        auto sent = co_await sink.send_batch(batch);
        if (!sent) lg().debug("写入{} 遇到错误 (忽略并继续处理后续数据包): {}", kStackName, sent.error().debug());
        sink.reclaim(spare);
        if (!spare.empty()) queue->give_spare(spare);
    }
    // The queue is closed: no more packets, and dropping the sink ends the
    // stack.
}

asio::awaitable<void> stack_to_adapter_task(netstack::PacketStream stream,
                                           std::shared_ptr<platform::TunSession> session, WritersLeft writers) {
    struct Done {
        WritersLeft writers;
        ~Done() {
            if (writers) writers->fetch_sub(1);
        }
    } done{std::move(writers)};
    std::vector<base::IpPacket> batch;
    for (;;) {
        batch.clear();
        auto more = co_await stream.next_batch(batch);
        if (!more) {
            lg().debug("{} 数据包接收错误 (忽略并继续): {}", kStackName, more.error().debug());
            continue;
        }
        // A full send ring drops the packet; TCP sends it again.
        for (const auto& packet : batch) (void)session->send_packet(packet);
        stream.recycle(batch);
        if (!*more) break;
    }
}

asio::awaitable<void> wait_for_writers(WritersLeft writers, std::chrono::milliseconds limit) {
    // Polled: this runs once per stop, and a task may end on any thread.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (writers && writers->load() > 0 && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(base::use_tuple);
    }
}

asio::awaitable<void> stack_driver_task(StackRun run, RunningFlag running, std::shared_ptr<CaptureFlag> capture,
                                        std::shared_ptr<SharedRouteManager> routes,
                                        std::function<void()> cleanup_split) {
    try {
        auto outcome = co_await run();
        if (outcome) {
            lg().info("{} 核心协议栈已正常终止", kStackName);
        } else {
            lg().warn("{} 核心协议栈驱动异常退出: {}", kStackName, outcome.error().debug());
        }
    } catch (const std::exception& e) {
        lg().warn("{} 核心协议栈捕获到未处理异常: {}", kStackName, e.what());
    } catch (...) {
        lg().warn("{} 核心协议栈捕获到未处理异常: {}", kStackName, "未知 Panic");
    }
    // The first lane to stop while capture is active turns it off.
    const bool was_active = capture->turn_off();
    if (!running->load()) co_return;  // the engine is stopping and cleans up itself
    if (!was_active) co_return;       // another lane fell back already

    lg().warn(
        "⚠️ 触发网络故障安全熔断 (Fail-Safe Fallback)：正在清理 Wintun 分流路由，保证系统网络无缝回退物理直连...");
    std::lock_guard g(routes->mu);
    routes->routes.remove_all();
    cleanup_split();
    lg().info("✅ 系统物理路由已恢复，全系统网络已确保正常连通。");
}

namespace {

// The pool's key for whoever sent a query, as a captured flow's owner is
// charged (flow_admission.hpp).
FakeIpPool::Owner query_owner(const std::optional<platform::Requester>& who) {
    if (!who || (!who->uid && !who->pid)) return budget_owner(std::nullopt);
    proto::ProcessInfo owner;
    owner.uid = who->uid;
    owner.pid = who->pid.value_or(0);
    return budget_owner(owner);
}

using OwnerLookupQueue = base::BoundedQueue<netstack::UdpDatagram>;

// Answers the queries of `queue` once a table read has told each one's
// owner. The reply is handed over without waiting (lost when the stack's
// queue is full, as a datagram may be): the DNS task is the one sender that
// waits.
asio::awaitable<void> owner_lookup_task(std::shared_ptr<OwnerLookupQueue> queue,
                                        std::shared_ptr<const netstack::UdpSocket> udp,
                                        std::shared_ptr<FakeIpPool> pool, QueryOwners owners) {
    for (;;) {
        auto query = co_await queue->pop();
        if (!query) break;
        const sniffer::SocketEnds ends{query->source, query->destination};
        auto lookup = [&owners, &ends] { return owners.sniffer->datagram_owner(ends); };
        const std::optional<platform::Requester> who = co_await base::run_blocking(*owners.blocking, lookup);
        auto reply = pool->answer_dns_query(query_owner(who), query->payload);
        if (reply) (void)udp->try_send(*reply, query->destination, query->source);
    }
}

}  // namespace

asio::awaitable<void> udp_dns_task(netstack::UdpSocket socket, std::shared_ptr<FakeIpPool> pool, QueryOwners owners) {
    const auto udp = std::make_shared<netstack::UdpSocket>(std::move(socket));
    auto ex = co_await asio::this_coro::executor;
    auto waiting = std::make_shared<OwnerLookupQueue>(kOwnerLookupQueue);
    for (std::size_t i = 0; i < kOwnerLookups; ++i)
        asio::co_spawn(ex, owner_lookup_task(waiting, udp, pool, owners), asio::detached);
    // Anyone may send queries at any rate.
    static base::log::LogLimit dropped_lines;
    for (;;) {
        auto datagram = co_await udp->recv();
        if (!datagram) break;
        if (!*datagram) continue;
        netstack::UdpDatagram& d = **datagram;
        if (d.destination.port != 53 && d.source.port != 53) continue;
        // Only a query that takes an address needs its owner.
        FakeIpPool::Owner owner = FakeIpPool::kUnknownOwner;
        if (FakeIpPool::asks_for_address(d.payload)) {
            const auto quick = owners.sniffer->quick_datagram_owner(sniffer::SocketEnds{d.source, d.destination});
            if (!quick) {
                const base::SocketAddr from = d.source;
                if (!waiting->try_push(std::move(d)))
                    dropped_lines.write(lg(), spdlog::level::debug,
                                        "DNS 查询过多，查找来源账户的队列已满，已丢弃来自 {} 的查询", from.to_string());
                continue;
            }
            owner = query_owner(*quick);
        }
        auto reply = pool->answer_dns_query(owner, d.payload);
        if (!reply) continue;
        // The answer comes from where the query went.
        (void)co_await udp->send(*reply, d.destination, d.source);
    }
    waiting->close();
}

asio::awaitable<void> tcp_accept_task(netstack::TcpListener listener, FlowContext context,
                                      std::shared_ptr<base::DescriptorBudget> descriptors) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto accepted = co_await listener.accept();
        if (!accepted) break;
        if (!*accepted) continue;
        netstack::AcceptedStream a = std::move(**accepted);
        FlowDescriptors share = admit_captured_flow(*descriptors, a.stream);
        if (!share) continue;
        asio::co_spawn(base::make_flow_strand(ex),
                       handle_tcp_flow(std::move(a.stream), a.local, a.remote, context, std::move(share)),
                       asio::detached);
    }
}

}  // namespace corvanta::engine
