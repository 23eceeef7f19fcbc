#include "netstack/stack_runner.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/logger_of.hpp"
#include "netstack/runner_core.hpp"
#include "stack/iface/any_address.hpp"
#include "stack/socket/tcp_state.hpp"
#include "stack/storage/ring_resize.hpp"
#include "stack/storage/octet_pool.hpp"

namespace corvanta::netstack {
namespace {

// Process-wide because its one reader hands the process's free memory back
// to the system, which only pays once no stack of the process has traffic.
std::atomic<std::uint64_t> passes_with_traffic{0};

}  // namespace

std::uint64_t traffic_passes() { return passes_with_traffic.load(std::memory_order_relaxed); }

namespace detail {
namespace {

using brindle::Duration;
using brindle::Instant;
using brindle::TcpSocket;
using brindle::TcpState;

constexpr auto lg = &base::log::logger_of<"corvanta_netstack::runner">;

// Sleep when no socket has a timer of its own.
constexpr Duration kIdlePollDelay = Duration::from_millis(5);
// A handshake that has not completed by then is given up.
constexpr Duration kHandshakeLimit = Duration::from_secs(75);
// Packets the stack may have written that the stream has not taken yet.
constexpr std::size_t kDeviceTxLimit = 256;
// Segments one connection may send in one pass: what its peer's window
// allows, up to this many, so that one bulk flow cannot crowd the others out
// of a pass.
constexpr std::size_t kEgressBurst = 64;

// A connection keeps its buffer arrays while it moves data; once it has
// moved none for between one and two of these, it gives them back, and the
// arrays nobody took for that long go back to the allocator.
constexpr Duration kRingIdleSweep = Duration::from_secs(1);

// Where the checksum lies in a TCP header.
constexpr std::uint16_t kTcpChecksumField = 16;

constexpr const char* kStackStopped = "用户空间协议栈已停止";
constexpr const char* kConnectionReset = "连接已被对端重置";
constexpr const char* kConnectionClosed = "连接已关闭";

bool delivers_data_later(TcpState s) {
    return s == TcpState::Listen || s == TcpState::SynReceived || s == TcpState::Established ||
           s == TcpState::FinWait1 || s == TcpState::FinWait2;
}

// What the adapter is to do with a packet, from what the interface asked
// of the device.
base::PacketOffload to_packet_offload(const brindle::TxOffload& tx) {
    base::PacketOffload out;
    if (!tx.checksum_partial) return out;
    out.checksum = base::PacketOffload::Checksum::Partial;
    out.checksum_start = tx.checksum_start;
    out.checksum_offset = kTcpChecksumField;
    out.segment_size = tx.segment_size;
    return out;
}

void finish_all(std::vector<std::unique_ptr<ParkedOp>>& wakes) {
    for (auto& w : wakes)
        if (w) w.release()->finish({});
    wakes.clear();
}

}  // namespace

RunnerCore::RunnerCore(std::shared_ptr<StackShared> shared, StackSettings settings,
                       std::unique_ptr<brindle::Interface> iface, std::unique_ptr<brindle::Clock> clock)
    : shared_(std::move(shared)),
      settings_(settings),
      iface_(std::move(iface)),
      clock_(std::move(clock)),
      device_(kDeviceTxLimit) {
    iface_->set_egress_burst(kEgressBurst);
    // The packet reader fills the buffers of handled packets again, so that
    // buffers are not made on its thread and freed on this one.
    device_.keep_spent(kPacketQueueLimit);
}

bool RunnerCore::take_inbound() {
    std::deque<base::IpPacket> in;
    bool dropped = false;
    std::unique_ptr<ParkedOp> sink;
    device_.take_spent(spent_);
    {
        std::lock_guard g(shared_->mu);
        shared_->spare_packets.give(spent_);
        in.swap(shared_->inbound);
        dropped = shared_->sink_dropped;
        shared_->wake_pending = false;
        if (!in.empty()) sink = shared_->sink_space.take();
    }
    if (sink) sink.release()->finish({});
    if (!in.empty()) passes_with_traffic.fetch_add(1, std::memory_order_relaxed);

    const Instant now = clock_->now();
    std::vector<std::unique_ptr<ParkedOp>> wakes;
    for (auto& packet : in) {
        InboundPacket kind = classify_packet(packet);
        if (auto* tcp = std::get_if<TcpSegmentInfo>(&kind)) {
            if (!settings_.tcp) continue;
            if (tcp->connection_request && !on_connection_request(*tcp, now)) continue;
            device_.push_received(std::move(packet.bytes));
        } else if (auto* udp = std::get_if<UdpDatagramInfo>(&kind)) {
            if (!settings_.udp) continue;
            std::lock_guard g(shared_->mu);
            if (shared_->udp_inbound.size() >= kUdpQueueLimit) continue;
            shared_->udp_inbound.push_back(Datagram{std::move(udp->payload), udp->source, udp->destination});
            if (auto w = shared_->udp_items.take()) wakes.push_back(std::move(w));
        } else if (std::holds_alternative<IcmpPacket>(kind)) {
            if (settings_.icmp) device_.push_received(std::move(packet.bytes));
        }
    }
    finish_all(wakes);
    return dropped;
}

bool RunnerCore::on_connection_request(const TcpSegmentInfo& syn, Instant now) {
    // Earlier sockets of this request: the one connected on its 4-tuple, and
    // a socket still listening for exactly this request. Looked at in the
    // order they were made.
    std::vector<Entry*> same;
    sockets_.for_each_tcp_candidate(syn.destination, syn.source, [&](brindle::SocketHandle h, TcpSocket& s) {
        Entry* e = entry_at(h.index);
        if (e == nullptr) return;
        const auto& tuple = s.tuple();
        const bool match = tuple ? (tuple->local == syn.destination && tuple->remote == syn.source)
                                 : (s.state() == TcpState::Listen && e->syn_source == syn.source &&
                                    e->syn_destination == syn.destination);
        if (match) same.push_back(e);
    });
    std::sort(same.begin(), same.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
    for (Entry* e : same) {
        const TcpSocket& s = std::as_const(sockets_).get<TcpSocket>(e->handle);
        if (s.state() == TcpState::TimeWait) {
            // The peer reuses the 4-tuple: the old connection is over, and
            // its socket would only answer the new request with an ACK.
            remove_entry(e->handle.index);
            break;
        }
        // A retransmitted request: the socket that took the first one answers.
        if (s.state() != TcpState::Closed) return true;
    }
    auto [socket, listened] = brindle::make_listening_socket(syn.destination);
    if (!listened) {
        lg().debug("listen error: {}", brindle::debug_name(listened.error()));
        return false;
    }
    // Its send buffer starts at what a new connection may hold toward the
    // application, and grows with that (service_connection).
    socket.set_send_capacity(SendAllowance::kStart);
    const brindle::SocketHandle handle = sockets_.add(std::move(socket));
    if (entries_.size() <= handle.index) entries_.resize(handle.index + 1);
    const std::uint64_t order = next_order_++;
    entries_[handle.index].emplace(Entry{handle, syn.source, syn.destination, now, order, nullptr, false, {}, 0, 0});
    // (The check is "longer than the limit", so the deadline lies just past it.)
    handshake_deadlines_.push(Deadline{now + kHandshakeLimit + Duration::from_micros(1), handle.index, order});
    return true;
}

void RunnerCore::remove_entry(std::size_t slot) {
    if (entries_[slot]) budget_->change(entries_[slot]->granted, 0);
    sockets_.remove(brindle::SocketHandle{slot});
    entries_[slot].reset();
}

void RunnerCore::poll(Instant now) { iface_->poll(now, device_, sockets_); }

void RunnerCore::service_sockets(Instant now) {
    // What has work: sockets the interface touched or that are new,
    // connections whose application side acted, handshakes past their limit.
    std::vector<Entry*> work;
    auto add = [&](std::size_t slot) {
        if (Entry* e = entry_at(slot)) work.push_back(e);
    };
    for (const brindle::SocketHandle h : sockets_.take_activity()) add(h.index);
    std::vector<std::shared_ptr<ConnState>> acted;
    {
        std::lock_guard g(shared_->mu);
        acted.reserve(shared_->conn_work.size());
        for (auto& w : shared_->conn_work) {
            // (Gone: the runner no longer held it, so it has nothing to do.)
            if (auto c = w.lock()) {
                c->queued = false;
                acted.push_back(std::move(c));
            }
        }
        shared_->conn_work.clear();
    }
    for (auto& c : acted) {
        Entry* e = entry_at(c->slot);
        if (e != nullptr && e->conn == c) work.push_back(e);
    }
    while (!handshake_deadlines_.empty() && handshake_deadlines_.top().at <= now) {
        const Deadline d = handshake_deadlines_.top();
        handshake_deadlines_.pop();
        Entry* e = entry_at(d.slot);
        if (e != nullptr && e->order == d.order) work.push_back(e);
    }
    std::sort(work.begin(), work.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
    work.erase(std::unique(work.begin(), work.end()), work.end());

    std::vector<std::unique_ptr<ParkedOp>> wakes;
    std::vector<AcceptedConn> established;
    for (Entry* entry : work) {
        Entry& e = *entry;
        TcpSocket& s = sockets_.get<TcpSocket>(e.handle);
        // A socket closed before this pass goes now; one closed during it
        // (an abort) stays until the next, so that its reset leaves first.
        const bool was_closed = s.state() == TcpState::Closed;
        bool remove = was_closed;
        if (!e.conn) {
            switch (s.state()) {
            case TcpState::Listen:
                // Its request was refused or taken by another socket, or a
                // reset sent it back to listening: it will never complete.
                remove = true;
                break;
            case TcpState::Closed:
                break;
            case TcpState::SynReceived:
                if (now.saturating_since(e.created) > kHandshakeLimit) s.abort();
                break;
            default:
                if (s.tuple()) {
                    e.conn = std::make_shared<ConnState>(shared_);
                    e.conn->slot = e.handle.index;
                    budget_->change(e.granted, SendAllowance::budgeted(e.allowance.limit()), true);
                    established.push_back(AcceptedConn{e.conn, to_socket_addr(s.tuple()->remote),
                                                       to_socket_addr(s.tuple()->local)});
                }
                break;
            }
        }
        if (e.conn) service_connection(s, e, now, wakes);
        if (remove) remove_entry(e.handle.index);
    }
    if (!established.empty()) {
        std::lock_guard g(shared_->mu);
        for (auto& a : established) shared_->accepted.push_back(std::move(a));
        if (auto w = shared_->accepts.take()) wakes.push_back(std::move(w));
    }
    finish_all(wakes);
}

void RunnerCore::service_connection(TcpSocket& s, Entry& entry, Instant now,
                                    std::vector<std::unique_ptr<ParkedOp>>& wakes) {
    ConnState& c = *entry.conn;
    if (entry.active_in != sweep_no_) {
        entry.active_in = sweep_no_;
        active_.push_back(Mark{entry.handle.index, entry.order});
    }
    std::lock_guard g(c.mu);
    bool wake_reader = false;
    bool wake_writer = false;

    if (c.aborted && s.state() != TcpState::Closed) {
        // The reset leaves with the next poll; the socket goes in the pass after.
        s.abort();
        entry.close_requested = true;
    }

    while (s.can_recv()) {
        if (c.dropped) {
            // Nobody reads any more: take the data so the window stays open
            // until the peer closes too.
            std::array<std::uint8_t, 16384> chunk;
            s.recv_slice(chunk);
            continue;
        }
        // Straight from the socket's ring into the stream's queue.
        c.rx.rewind();
        const std::span<std::uint8_t> room = c.rx.contiguous_free(s.recv_queue());
        if (room.empty()) break;
        const std::size_t n = s.recv_slice(room);
        if (n == 0) break;
        c.rx.enqueue_unallocated(n);
        wake_reader = true;
    }

    // Toward the application: only as much as its allowance, so that one
    // that does not read holds the relay (and through it the server) back
    // instead of filling the engine's memory.
    const std::size_t queued = s.send_queue();
    entry.allowance.acknowledged(entry.last_send_queue > queued ? entry.last_send_queue - queued : 0, now);
    const std::size_t allowed = entry.allowance.limit();
    const std::size_t tx_before = c.tx.len();
    while (s.can_send() && !c.tx.is_empty() && s.send_queue() < allowed) {
        auto data = c.tx.get_allocated(0, std::min(c.tx.len(), allowed - s.send_queue()));
        auto sent = s.send_slice(data);
        if (!sent) {
            lg().debug("socket send error: {} {}", brindle::debug_name(sent.error()), brindle::debug_name(s.state()));
            s.abort();
            if (!c.reset) c.reset = kConnectionReset;
            wake_writer = true;
            break;
        }
        if (*sent == 0) break;
        c.tx.dequeue_allocated(*sent);
    }
    c.tx.after_drain();
    entry.last_send_queue = s.send_queue();
    const bool held_back = !c.tx.is_empty() && s.send_queue() >= allowed;
    const std::size_t wanted = entry.allowance.wanted(held_back);
    const bool changed =
        wanted != allowed && budget_->change(entry.granted, SendAllowance::budgeted(wanted));
    if (changed) entry.allowance.set_limit(wanted);
    c.tx_limit = entry.allowance.queue_limit();
    // Storage no larger than the allowance (a smaller one once what is held
    // fits into it).
    s.set_send_capacity(entry.allowance.limit());
    if (c.tx.capacity() != c.tx_limit)
        if (auto resized = brindle::with_capacity(c.tx, c.tx_limit)) c.tx = std::move(*resized);
    // A waiting writer goes on once a good part of its room is free, not
    // for every segment's worth.
    if ((c.tx.len() < tx_before || changed) && c.tx_room() >= c.tx_limit / 4) wake_writer = true;

    if ((c.write_shutdown || c.dropped) && c.tx.is_empty() && !entry.close_requested) {
        s.close();
        entry.close_requested = true;
    }

    const TcpState state = s.state();
    if (!c.eof && !c.reset && !s.may_recv() && !delivers_data_later(state)) {
        if (state == TcpState::Closed && !s.rx_fin_received()) {
            c.reset = kConnectionReset;
        } else {
            c.eof = true;
        }
        wake_reader = true;
        wake_writer = true;
    }
    if (state == TcpState::Closed && !c.reset) {
        // Nothing more can be sent; reads still see the end of stream.
        c.reset = kConnectionClosed;
        wake_writer = true;
    }
    if (wake_reader)
        if (auto w = c.reader.take()) wakes.push_back(std::move(w));
    if (wake_writer)
        if (auto w = c.writer.take()) wakes.push_back(std::move(w));
}

void RunnerCore::release_idle_buffers(Instant now) {
    if (now < next_sweep_) return;
    next_sweep_ = now + kRingIdleSweep;
    // Serviced in the period before, but not in the one that ends now.
    for (const Mark& m : active_before_) {
        Entry* e = entry_at(m.slot);
        if (e == nullptr || e->order != m.order || e->active_in == sweep_no_ || !e->conn) continue;
        sockets_.get<TcpSocket>(e->handle).release_idle_buffers();
        std::lock_guard g(e->conn->mu);
        e->conn->rx.release_storage();
        e->conn->tx.release_storage();
    }
    active_before_.swap(active_);
    active_.clear();
    ++sweep_no_;
    brindle::OctetPool::trim(std::chrono::microseconds(kRingIdleSweep.total_micros()));
    // The per-slot records follow the socket list when its empty tail goes.
    const std::size_t slots = sockets_.trim_spare_slots();
    if (entries_.size() > slots) {
        entries_.resize(slots);
        entries_.shrink_to_fit();
    }
    if (handshake_deadlines_.empty()) handshake_deadlines_ = {};
    device_.release_unused_tx_buffers();
}

bool RunnerCore::flush_output() {
    std::unique_ptr<ParkedOp> reader;
    bool held_back = false;
    {
        std::lock_guard g(shared_->mu);
        shared_->sent_packets.take(sent_);
        device_.give_tx_buffers(sent_, kDeviceTxLimit);
        bool moved = false;
        while (shared_->outbound.size() < kPacketQueueLimit) {
            brindle::TxOffload tx;
            auto p = device_.take_sent(&tx);
            if (!p) break;
            shared_->outbound.push_back(base::IpPacket{std::move(*p), to_packet_offload(tx)});
            moved = true;
        }
        held_back = !device_.sent().empty();
        if (moved) reader = shared_->stream_items.take();
    }
    if (reader) reader.release()->finish({});
    return held_back;
}

void RunnerCore::finish() {
    if (finished_) return;
    finished_ = true;
    std::vector<std::unique_ptr<ParkedOp>> wakes;
    {
        std::lock_guard g(shared_->mu);
        shared_->ended = true;
        shared_->interrupt_sleep = nullptr;
        for (Parking* p : {&shared_->sink_space, &shared_->stream_items, &shared_->udp_items, &shared_->udp_space,
                           &shared_->accepts})
            if (auto w = p->take()) wakes.push_back(std::move(w));
        // Connections accepted but never taken are ended with the rest.
        for (auto& a : shared_->accepted) {
            std::lock_guard cg(a.conn->mu);
            if (!a.conn->reset) a.conn->reset = kStackStopped;
        }
    }
    for (auto& e : entries_) {
        if (e) budget_->change(e->granted, 0);
        if (!e || !e->conn) continue;
        std::lock_guard g(e->conn->mu);
        if (!e->conn->reset) e->conn->reset = kStackStopped;
        if (auto w = e->conn->reader.take()) wakes.push_back(std::move(w));
        if (auto w = e->conn->writer.take()) wakes.push_back(std::move(w));
    }
    entries_.clear();
    finish_all(wakes);
}

Duration RunnerCore::sleep_after(Instant now, bool output_held_back) {
    // The stream's reader wakes the loop when it makes room.
    if (output_held_back) return kIdlePollDelay;
    std::optional<Duration> delay = iface_->poll_delay(now, sockets_);
    Duration wait = delay ? *delay : kIdlePollDelay;
    if (!handshake_deadlines_.empty()) wait = std::min(wait, handshake_deadlines_.top().at.saturating_since(now));
    return wait;
}

asio::awaitable<base::VoidResult> RunnerCore::loop() {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex);
    std::weak_ptr<asio::steady_timer> weak_timer = timer;
    try {
        for (;;) {
            const bool sink_dropped = take_inbound();
            const Instant now = clock_->now();
            poll(now);
            service_sockets(clock_->now());
            release_idle_buffers(now);
            const bool held_back = flush_output();
            if (sink_dropped) {
                finish();
                co_return base::ok();
            }

            const Duration wait = sleep_after(now, held_back);
            if (wait == Duration::zero()) {
                // More to send at once; let the packet tasks on this thread
                // take what the pass produced first.
                co_await asio::post(ex, asio::use_awaitable);
                continue;
            }
            bool sleep = false;
            {
                std::lock_guard g(shared_->mu);
                if (!shared_->wake_pending) {
                    sleep = true;
                    shared_->interrupt_sleep = [ex, weak_timer] {
                        asio::post(ex, [weak_timer] {
                            if (auto t = weak_timer.lock()) t->cancel();
                        });
                    };
                }
            }
            if (!sleep) {
                // Packets or actions arrived during the pass: the next pass
                // takes them, after the packet tasks have had their turn.
                co_await asio::post(ex, asio::use_awaitable);
                continue;
            }
            timer->expires_after(std::chrono::microseconds(wait.total_micros()));
            co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            std::lock_guard g(shared_->mu);
            shared_->interrupt_sleep = nullptr;
        }
    } catch (...) {
        finish();
        throw;
    }
}

}  // namespace detail

// The stack's own event loop. The work guard keeps it from returning before
// `run` has started the loop; it is let go when the loop ends, and the thread
// ends once the packet tasks are done too.
struct StackRunner::Thread {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
};

StackRunner::StackRunner(std::unique_ptr<detail::RunnerCore> core)
    : core_(std::move(core)), thread_(std::make_shared<Thread>()) {}
StackRunner::StackRunner(StackRunner&&) noexcept = default;
StackRunner& StackRunner::operator=(StackRunner&&) noexcept = default;
StackRunner::~StackRunner() {
    // A runner that never ran still ends its handles.
    if (core_) core_->finish();
}

asio::any_io_executor StackRunner::executor() const { return thread_->io.get_executor(); }

asio::awaitable<base::VoidResult> StackRunner::run() {
    std::shared_ptr<Thread> t = thread_;
    std::thread([t] {
        t->io.run();
    }).detach();
    auto body = [](detail::RunnerCore* core, std::shared_ptr<Thread> thread) -> asio::awaitable<base::VoidResult> {
        // Let go of the loop's hold on the thread however the loop ends.
        struct Release {
            std::shared_ptr<Thread> t;
            ~Release() { t->guard.reset(); }
        } release{std::move(thread)};
        co_return co_await core->loop();
    };
    co_return co_await asio::co_spawn(t->io, body(core_.get(), t), asio::use_awaitable);
}

}  // namespace corvanta::netstack
