// Parking a coroutine until another thread or task wakes it.
//
// The async primitives of this folder (read-write lock, broadcast, bounded
// queue) keep a list of parked waiters under a mutex. A waiter is the Asio
// completion handler of an `async_initiate` call, type-erased here so that
// it can sit in a container; waking it posts the handler to its associated
// executor, so the waiter resumes on its own executor (or strand) and never
// inside the waker's call stack.
#pragma once

#include <memory>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

namespace corvanta::base {

// A move-only, type-erased completion handler with signature void(Args...).
template <class... Args>
class ErasedHandler {
public:
    ErasedHandler() = default;
    template <class Handler>
    explicit ErasedHandler(Handler&& h)
        : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(h))) {}

    explicit operator bool() const { return impl_ != nullptr; }

    // Posts the handler with `args` to its executor. Call at most once.
    void complete(Args... args) {
        auto impl = std::move(impl_);
        impl->complete(std::move(args)...);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void complete(Args... args) = 0;
    };
    template <class Handler>
    struct Impl final : Base {
        explicit Impl(Handler&& h)
            : handler(std::move(h)), work(asio::get_associated_executor(handler)) {}
        void complete(Args... args) override {
            auto ex = work.get_executor();
            asio::post(ex, [h = std::move(handler), ... a = std::move(args)]() mutable {
                std::move(h)(std::move(a)...);
            });
            work.reset();
        }
        Handler handler;
        asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
    };
    std::unique_ptr<Base> impl_;
};

}  // namespace corvanta::base
