// BoundedQueue<T>: a queue between a plain thread and coroutines.
//
// The packet reader thread pushes with push_blocking or push_batch_blocking
// (it waits while the queue is full, as a blocking device read would); tasks
// pop with `co_await pop()` or `co_await pop_batch(...)`.
// Either side may close: pushes then fail, and pops drain what is left and
// then yield std::nullopt. Tasks may also push with `co_await push()`.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async_handler.hpp"

namespace corvanta::base {

template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Waits (blocking the calling thread) for room; false once closed.
    bool push_blocking(T value) {
        std::unique_lock g(mu_);
        space_.wait(g, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_) return false;
        items_.push_back(std::move(value));
        wake_one_popper(g);
        return true;
    }

    // Pushes every item in order, waiting (blocking the calling thread) for
    // room as needed; a waiting popper is woken once per run of items rather
    // than per item. `items` is left empty. False once closed (the items not
    // yet pushed are dropped).
    bool push_batch_blocking(std::vector<T>& items) {
        std::size_t done = 0;
        bool ok = true;
        while (done < items.size()) {
            std::unique_lock g(mu_);
            space_.wait(g, [&] { return closed_ || items_.size() < capacity_; });
            if (closed_) {
                ok = false;
                break;
            }
            while (done < items.size() && items_.size() < capacity_) items_.push_back(std::move(items[done++]));
            wake_one_popper(g);
        }
        items.clear();
        return ok;
    }

    // Adds without waiting; false when full or closed.
    bool try_push(T value) {
        std::unique_lock g(mu_);
        if (closed_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(value));
        wake_one_popper(g);
        return true;
    }

    // Waits (suspending the coroutine) for room; false once closed.
    asio::awaitable<bool> push(T value) {
        for (;;) {
            {
                std::unique_lock g(mu_);
                if (closed_) co_return false;
                if (items_.size() < capacity_) {
                    items_.push_back(std::move(value));
                    wake_one_popper(g);
                    co_return true;
                }
            }
            co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
                [this](auto handler) {
                    std::unique_lock g(mu_);
                    if (closed_ || items_.size() < capacity_) {
                        g.unlock();
                        ErasedHandler<>(std::move(handler)).complete();
                        return;
                    }
                    pushers_.emplace_back(std::move(handler));
                },
                asio::use_awaitable);
        }
    }

    // The next item, or std::nullopt when the queue is closed and empty.
    asio::awaitable<std::optional<T>> pop() {
        for (;;) {
            {
                std::unique_lock g(mu_);
                if (!items_.empty()) co_return take(g);
                if (closed_) co_return std::nullopt;
            }
            co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
                [this](auto handler) {
                    std::unique_lock g(mu_);
                    if (!items_.empty() || closed_) {
                        g.unlock();
                        ErasedHandler<>(std::move(handler)).complete();
                        return;
                    }
                    poppers_.emplace_back(std::move(handler));
                },
                asio::use_awaitable);
        }
    }

    // Waits for at least one item, then moves up to `max` items to `out`
    // (appended, in order). False when the queue is closed and empty.
    asio::awaitable<bool> pop_batch(std::vector<T>& out, std::size_t max) {
        for (;;) {
            {
                std::unique_lock g(mu_);
                if (!items_.empty()) {
                    for (std::size_t n = 0; n < max && !items_.empty(); ++n) {
                        out.push_back(std::move(items_.front()));
                        items_.pop_front();
                    }
                    auto pushers = std::move(pushers_);
                    pushers_.clear();
                    g.unlock();
                    space_.notify_all();
                    for (auto& h : pushers) h.complete();
                    co_return true;
                }
                if (closed_) co_return false;
            }
            co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
                [this](auto handler) {
                    std::unique_lock g(mu_);
                    if (!items_.empty() || closed_) {
                        g.unlock();
                        ErasedHandler<>(std::move(handler)).complete();
                        return;
                    }
                    poppers_.emplace_back(std::move(handler));
                },
                asio::use_awaitable);
        }
    }

    // Takes an item without waiting.
    std::optional<T> try_pop() {
        std::unique_lock g(mu_);
        if (items_.empty()) return std::nullopt;
        return take(g);
    }

    void close() {
        std::unique_lock g(mu_);
        closed_ = true;
        auto poppers = std::move(poppers_);
        auto pushers = std::move(pushers_);
        poppers_.clear();
        pushers_.clear();
        g.unlock();
        space_.notify_all();
        for (auto& h : poppers) h.complete();
        for (auto& h : pushers) h.complete();
    }

    bool is_closed() const {
        std::lock_guard g(mu_);
        return closed_;
    }
    std::size_t size() const {
        std::lock_guard g(mu_);
        return items_.size();
    }

private:
    // Removes the front item and lets one waiting pusher in; unlocks `g`.
    T take(std::unique_lock<std::mutex>& g) {
        T v = std::move(items_.front());
        items_.pop_front();
        std::optional<ErasedHandler<>> pusher;
        if (!pushers_.empty()) {
            pusher.emplace(std::move(pushers_.front()));
            pushers_.pop_front();
        }
        g.unlock();
        space_.notify_one();
        if (pusher) pusher->complete();
        return v;
    }
    void wake_one_popper(std::unique_lock<std::mutex>& g) {
        if (poppers_.empty()) return;
        auto h = std::move(poppers_.front());
        poppers_.pop_front();
        g.unlock();
        h.complete();
    }

    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable space_;
    std::deque<T> items_;
    std::deque<ErasedHandler<>> poppers_;
    std::deque<ErasedHandler<>> pushers_;
    bool closed_ = false;
};

}  // namespace corvanta::base
