// Parking: one coroutine waiting for a condition that another thread makes
// true, with the waiter's cancellation honoured.
//
// The stack runner and the application-side handles (packet sink and stream,
// UDP socket, listener, TCP streams) meet in state guarded by a plain mutex.
// A handle that must wait parks under that mutex (after checking its
// condition, so no wake-up is lost); whoever changes the state takes the
// parked waiter out under the mutex and completes it after unlocking. The
// waiter resumes on its own executor, never inside the waker's call stack.
//
// Cancellation: the relay cancels one direction when the other fails, and a
// stream must not keep it waiting for ever. A parked waiter whose
// cancellation slot fires is taken out and resumes with operation_aborted.
// Both the emission of the cancellation and the clearing of the slot happen
// on the waiter's executor, as Asio requires.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace corvanta::netstack::detail {

class ParkedOp {
public:
    virtual ~ParkedOp() = default;
    // Resumes the waiter with `ec` on its executor and frees this object.
    virtual void finish(std::error_code ec) = 0;
};

// Resumes every waiter in `wakes` (taken out under the owner's mutex, which
// is released by now) and empties the list.
inline void finish_all(std::vector<std::unique_ptr<ParkedOp>>& wakes) {
    for (auto& w : wakes)
        if (w) w.release()->finish({});
    wakes.clear();
}

// At most one parked waiter; guarded by its owner's mutex.
class Parking {
public:
    // Under the owner's mutex: the parked waiter, if any, taken out.
    std::unique_ptr<ParkedOp> take() {
        ++generation_;
        return std::move(op_);
    }
    bool occupied() const { return op_ != nullptr; }

    // Takes the waiter out under `mu` and resumes it (after unlocking).
    void wake(std::mutex& mu) {
        std::unique_ptr<ParkedOp> op;
        {
            std::lock_guard g(mu);
            op = take();
        }
        if (op) op.release()->finish({});
    }

    // Takes the waiter out under `mu` and resumes it with operation_aborted.
    void cancel(std::mutex& mu) {
        std::unique_ptr<ParkedOp> op;
        {
            std::lock_guard g(mu);
            op = take();
        }
        if (op) op.release()->finish(asio::error::operation_aborted);
    }

    // As `wait`, with a plain completion handler (void(std::error_code),
    // run on its associated executor) instead of a coroutine: a waiter that
    // holds no coroutine frame.
    template <class Owner, class Ready, class Handler>
    void wait_with_handler(const std::shared_ptr<Owner>& owner, std::mutex& mu, Ready ready, Handler handler) {
        park(std::move(handler), std::shared_ptr<void>(owner), mu, ready);
    }

    // Waits until `ready()` (called under `mu`) holds or a waker calls
    // `take`/`wake`; yields operation_aborted when cancelled. `owner` (a
    // shared_ptr) keeps the owner of `mu` and of this object alive while a
    // cancellation handler may still reach them.
    //
    // Not a coroutine itself: a connection waits here for most of its life,
    // and every coroutine frame in the chain of waiting calls is memory held
    // for that long.
    //
    // GCC 12 may destroy non-trivial temporaries of a co_await expression
    // twice: callers pass `owner` as an lvalue of its own type (no converted
    // temporary), and the initiation below is a named object.
    template <class Owner, class Ready>
    asio::awaitable<std::tuple<std::error_code>> wait(const std::shared_ptr<Owner>& owner, std::mutex& mu,
                                                      Ready ready) {
        std::shared_ptr<void> keep = owner;
        auto initiation = [this, keep = std::move(keep), &mu, ready = std::move(ready)](auto handler) mutable {
            this->park(std::move(handler), std::move(keep), mu, ready);
        };
        // (As a tuple: a plain error_code would make use_awaitable throw.)
        auto token = asio::experimental::as_tuple(asio::use_awaitable);
        return asio::async_initiate<decltype(token), void(std::error_code)>(std::move(initiation), token);
    }

private:
    template <class Handler>
    class Op final : public ParkedOp {
    public:
        explicit Op(Handler&& h) : handler_(std::move(h)), work_(asio::get_associated_executor(handler_)) {}
        void finish(std::error_code ec) override {
            std::unique_ptr<Op> self(this);
            auto ex = work_.get_executor();
            asio::post(ex, [h = std::move(handler_), ec]() mutable {
                asio::get_associated_cancellation_slot(h).clear();
                std::move(h)(ec);
            });
        }

    private:
        Handler handler_;
        asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
    };

    struct CancelHandler {
        std::shared_ptr<void> keep;
        std::mutex* mu;
        Parking* parking;
        std::uint64_t generation;
        void operator()(asio::cancellation_type_t type) {
            if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                         asio::cancellation_type::total)) == asio::cancellation_type::none)
                return;
            std::unique_ptr<ParkedOp> op;
            {
                std::lock_guard g(*mu);
                if (parking->generation_ == generation && parking->op_) op = parking->take();
            }
            if (op) op.release()->finish(asio::error::operation_aborted);
        }
    };

    template <class Handler, class Ready>
    void park(Handler handler, std::shared_ptr<void> keep, std::mutex& mu, Ready& ready) {
        std::unique_lock g(mu);
        if (ready()) {
            g.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(std::error_code()); });
            return;
        }
        // A waiter left from an earlier wait (cannot happen with one reader
        // per side) would be lost; resume it rather than leak it.
        if (op_) take().release()->finish({});
        const std::uint64_t gen = ++generation_;
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<CancelHandler>(CancelHandler{std::move(keep), &mu, this, gen});
        op_ = std::make_unique<Op<Handler>>(std::move(handler));
    }

    std::unique_ptr<ParkedOp> op_;
    std::uint64_t generation_ = 0;
};

}  // namespace corvanta::netstack::detail
