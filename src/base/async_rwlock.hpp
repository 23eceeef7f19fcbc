// AsyncRwLock<T>: a value behind a FIFO-fair read-write lock whose waiters
// suspend their coroutine instead of blocking the thread.
//
//   AsyncRwLock<Config> config;
//   {
//       auto r = co_await config.read();    // shared access, r->field
//   }
//   {
//       auto w = co_await config.write();   // exclusive access, *w = ...
//   }                                       // released when the guard dies
//
// Fairness: requests are granted in arrival order. A reader that arrives while
// a writer waits queues behind that writer, so a stream of readers cannot
// starve writers. Consecutive readers at the head of the queue are granted
// together. try_read/try_write never wait.
//
// Never hold a guard across network I/O: it is meant for short sections.
#pragma once

#include <cassert>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async_handler.hpp"

namespace corvanta::base {

// The lock state alone, without a value.
class RwLockCore {
public:
    bool try_lock_shared() {
        std::lock_guard g(mu_);
        if (writer_ || !waiters_.empty()) return false;
        ++readers_;
        return true;
    }
    bool try_lock() {
        std::lock_guard g(mu_);
        if (writer_ || readers_ > 0 || !waiters_.empty()) return false;
        writer_ = true;
        return true;
    }
    asio::awaitable<void> lock_shared() { return acquire(false); }
    asio::awaitable<void> lock() { return acquire(true); }

    void unlock_shared() {
        std::unique_lock g(mu_);
        assert(readers_ > 0);
        --readers_;
        grant(g);
    }
    void unlock() {
        std::unique_lock g(mu_);
        assert(writer_);
        writer_ = false;
        grant(g);
    }

private:
    struct Waiter {
        bool exclusive;
        ErasedHandler<> handler;
    };

    asio::awaitable<void> acquire(bool exclusive) {
        {
            std::lock_guard g(mu_);
            bool free = exclusive ? (!writer_ && readers_ == 0 && waiters_.empty())
                                  : (!writer_ && waiters_.empty());
            if (free) {
                if (exclusive) writer_ = true;
                else ++readers_;
                co_return;
            }
        }
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this, exclusive](auto handler) {
                std::unique_lock g(mu_);
                waiters_.push_back(Waiter{exclusive, ErasedHandler<>(std::move(handler))});
                // The holder may have released between our check and now.
                grant(g);
            },
            asio::use_awaitable);
        // Ownership was transferred to us by grant().
    }

    // Hands the lock to the waiters at the head of the queue (one writer, or
    // every consecutive reader). Called with mu_ held; wakes after unlocking.
    void grant(std::unique_lock<std::mutex>& g) {
        std::deque<ErasedHandler<>> wake;
        while (!waiters_.empty() && !writer_) {
            Waiter& w = waiters_.front();
            if (w.exclusive) {
                if (readers_ > 0) break;
                writer_ = true;
            } else {
                ++readers_;
            }
            wake.push_back(std::move(w.handler));
            waiters_.pop_front();
        }
        g.unlock();
        for (auto& h : wake) h.complete();
    }

    std::mutex mu_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::deque<Waiter> waiters_;
};

template <class T>
class AsyncRwLock {
public:
    class ReadGuard {
    public:
        ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        ReadGuard& operator=(ReadGuard&&) = delete;
        ~ReadGuard() { if (lock_) lock_->core_.unlock_shared(); }
        const T& operator*() const { return lock_->value_; }
        const T* operator->() const { return &lock_->value_; }

    private:
        friend class AsyncRwLock;
        explicit ReadGuard(AsyncRwLock* l) : lock_(l) {}
        AsyncRwLock* lock_;
    };

    class WriteGuard {
    public:
        WriteGuard(WriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        WriteGuard& operator=(WriteGuard&&) = delete;
        ~WriteGuard() { if (lock_) lock_->core_.unlock(); }
        T& operator*() const { return lock_->value_; }
        T* operator->() const { return &lock_->value_; }

    private:
        friend class AsyncRwLock;
        explicit WriteGuard(AsyncRwLock* l) : lock_(l) {}
        AsyncRwLock* lock_;
    };

    AsyncRwLock() = default;
    explicit AsyncRwLock(T value) : value_(std::move(value)) {}
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    asio::awaitable<ReadGuard> read() {
        co_await core_.lock_shared();
        co_return ReadGuard(this);
    }
    asio::awaitable<WriteGuard> write() {
        co_await core_.lock();
        co_return WriteGuard(this);
    }
    std::optional<ReadGuard> try_read() {
        if (!core_.try_lock_shared()) return std::nullopt;
        return ReadGuard(this);
    }
    std::optional<WriteGuard> try_write() {
        if (!core_.try_lock()) return std::nullopt;
        return WriteGuard(this);
    }

private:
    RwLockCore core_;
    T value_{};
};

}  // namespace corvanta::base
