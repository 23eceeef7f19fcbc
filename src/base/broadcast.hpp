// A broadcast signal with capacity 1 and no payload: the shutdown channel.
//
//   auto [tx, rx] = make_broadcast();
//   ... co_await rx.recv();   // Received on a send, Closed when every
//                             // sender is gone without sending, Lagged
//                             // when signals were lost
//   tx.send();                // false when no receiver is left
//
// Every receiver sees each signal sent after it subscribed. The channel keeps
// only the newest unread signal (capacity 1): a receiver that falls behind
// gets Lagged once, with the number lost in missed(), then the kept signal.
// Senders and receivers are copyable handles; the channel closes for
// receivers when the last sender handle is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async_handler.hpp"

namespace corvanta::base {

// Lagged: more signals arrived than the channel holds (one) since the last
// read; missed() tells how many were lost, and the next read gets the one kept.
enum class RecvStatus { Received, Closed, Lagged };

namespace detail {

struct BroadcastState {
    std::mutex mu;
    std::uint64_t sent = 0;  // number of signals sent so far
    std::size_t senders = 0;
    std::size_t receivers = 0;
    std::vector<ErasedHandler<>> waiters;

    void wake_all(std::unique_lock<std::mutex>& g) {
        auto w = std::move(waiters);
        waiters.clear();
        g.unlock();
        for (auto& h : w) h.complete();
    }
};

}  // namespace detail

class BroadcastReceiver;

class BroadcastSender {
public:
    BroadcastSender(const BroadcastSender& o) : s_(o.s_) { add(); }
    BroadcastSender(BroadcastSender&& o) noexcept : s_(std::move(o.s_)) {}
    BroadcastSender& operator=(BroadcastSender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~BroadcastSender() { release(); }

    // Signals every receiver; false (and nothing recorded) when none exists.
    bool send() {
        std::unique_lock g(s_->mu);
        if (s_->receivers == 0) return false;
        ++s_->sent;
        s_->wake_all(g);
        return true;
    }

    // A new receiver that sees signals sent from now on.
    BroadcastReceiver subscribe() const;

    std::size_t receiver_count() const {
        std::lock_guard g(s_->mu);
        return s_->receivers;
    }

private:
    friend std::pair<BroadcastSender, BroadcastReceiver> make_broadcast();
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastState> s) : s_(std::move(s)) { add(); }
    void add() {
        std::lock_guard g(s_->mu);
        ++s_->senders;
    }
    void release() {
        if (!s_) return;
        std::unique_lock g(s_->mu);
        if (--s_->senders == 0) s_->wake_all(g);
    }
    std::shared_ptr<detail::BroadcastState> s_;
};

class BroadcastReceiver {
public:
    BroadcastReceiver(const BroadcastReceiver& o) : s_(o.s_), seen_(o.seen_) { add(); }
    BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
    BroadcastReceiver& operator=(BroadcastReceiver o) noexcept {
        std::swap(s_, o.s_);
        std::swap(seen_, o.seen_);
        return *this;
    }
    ~BroadcastReceiver() {
        if (!s_) return;
        std::lock_guard g(s_->mu);
        --s_->receivers;
    }

    // Waits for the next signal, or for the last sender to go away.
    asio::awaitable<RecvStatus> recv() {
        for (;;) {
            {
                std::lock_guard g(s_->mu);
                if (s_->sent > seen_) co_return take_locked();
                if (s_->senders == 0) co_return RecvStatus::Closed;
            }
            co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
                [this](auto handler) {
                    std::unique_lock g(s_->mu);
                    if (s_->sent > seen_ || s_->senders == 0) {
                        g.unlock();
                        ErasedHandler<>(std::move(handler)).complete();
                        return;
                    }
                    s_->waiters.emplace_back(std::move(handler));
                },
                asio::use_awaitable);
        }
    }

    // Non-waiting check: Received if a signal is pending (and consumes it).
    std::optional<RecvStatus> try_recv() {
        std::lock_guard g(s_->mu);
        if (s_->sent > seen_) return take_locked();
        if (s_->senders == 0) return RecvStatus::Closed;
        return std::nullopt;
    }

    // How many signals the last Lagged result stood for.
    std::uint64_t missed() const { return missed_; }

private:
    friend class BroadcastSender;
    friend std::pair<BroadcastSender, BroadcastReceiver> make_broadcast();
    BroadcastReceiver(std::shared_ptr<detail::BroadcastState> s, std::uint64_t seen)
        : s_(std::move(s)), seen_(seen) {
        add();
    }
    void add() {
        std::lock_guard g(s_->mu);
        ++s_->receivers;
    }
    // With a signal pending: only the newest is kept, so more than one
    // pending means the older ones were lost.
    RecvStatus take_locked() {
        const std::uint64_t pending = s_->sent - seen_;
        if (pending > 1) {
            missed_ = pending - 1;
            seen_ = s_->sent - 1;
            return RecvStatus::Lagged;
        }
        seen_ = s_->sent;
        return RecvStatus::Received;
    }
    std::shared_ptr<detail::BroadcastState> s_;
    std::uint64_t seen_ = 0;
    std::uint64_t missed_ = 0;
};

inline BroadcastReceiver BroadcastSender::subscribe() const {
    std::uint64_t now;
    {
        std::lock_guard g(s_->mu);
        now = s_->sent;
    }
    return BroadcastReceiver(s_, now);
}

inline std::pair<BroadcastSender, BroadcastReceiver> make_broadcast() {
    auto s = std::make_shared<detail::BroadcastState>();
    BroadcastSender tx(s);
    BroadcastReceiver rx(s, 0);
    return {std::move(tx), std::move(rx)};
}

}  // namespace corvanta::base
