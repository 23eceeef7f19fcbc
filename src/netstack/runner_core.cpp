// The runner's loop: one pass after the other (packets in, poll, service,
// idle sweep, packets out), the sleep between passes, and the end that
// releases every handle.
#include <chrono>
#include <memory>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "netstack/runner_core.hpp"
#include "stack/socket/tcp_state.hpp"

namespace corvanta::netstack::detail {
namespace {

using brindle::Duration;
using brindle::Instant;

// Sleep when no socket has a timer of its own.
constexpr Duration kIdlePollDelay = Duration::from_millis(5);
// Segments one connection may send in one pass: what its peer's window
// allows, up to this many, so that one bulk flow cannot crowd the others out
// of a pass.
constexpr std::size_t kEgressBurst = 64;

constexpr const char* kStackStopped = "用户空间协议栈已停止";
// How long the end may take to hand out the resets of every connection:
// the adapter goes once the stack has ended, and a stop must not wait on a
// packet stream that takes nothing.
constexpr Duration kResetLimit = Duration::from_millis(1000);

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

void RunnerCore::poll(Instant now) { iface_->poll(now, device_, sockets_); }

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

void RunnerCore::abort_all() {
    for (auto& e : entries_)
        if (e) {
            brindle::TcpSocket& s = sockets_.get<brindle::TcpSocket>(e->handle);
            if (s.is_open()) s.abort();
        }
}

bool RunnerCore::resets_pending() {
    for (auto& e : entries_)
        if (e) {
            const brindle::TcpSocket& s = std::as_const(sockets_).get<brindle::TcpSocket>(e->handle);
            if (s.state() == brindle::TcpState::Closed && s.tuple()) return true;
        }
    return false;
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
            bool held_back = flush_output();
            if (sink_dropped) {
                // The adapter is going: the applications learn at once that
                // their connections are over, before the packet stream
                // ends. Each pass lets the stream's task (on this thread)
                // take what the last one produced.
                abort_all();
                const Instant limit = clock_->now() + kResetLimit;
                for (;;) {
                    poll(clock_->now());
                    held_back = flush_output();
                    if ((!held_back && !resets_pending()) || clock_->now() >= limit) break;
                    co_await asio::post(ex, asio::use_awaitable);
                }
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

}  // namespace corvanta::netstack::detail
