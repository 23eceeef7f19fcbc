// Blocking work (child processes, the system TCP table, file access, the
// update client) runs on a small pool of threads kept for it, so that the
// threads carrying traffic and control-API connections never wait for it.
//
//   auto lookup = [&sniffer, ends] { return sniffer.lookup_by_local_port(ends); };
//   auto owner = co_await base::run_blocking(base::blocking_pool(), lookup);
//   co_await base::run_blocking(base::api_blocking_pool().long_jobs(), download);
//
// The awaiting coroutine resumes on its own executor (or strand) once the
// call has returned; an exception thrown by the call is rethrown there.
//
// The callable travels by reference to a named object that outlives the
// wait: g++ 12 miscompiles a lambda temporary that captures anything by value
// inside a co_await expression (the captured objects end up in the caller's
// coroutine frame and are destroyed twice), so run_blocking takes no
// temporaries.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async_handler.hpp"

namespace corvanta::base {

class BlockingPool {
public:
    // `threads` for short jobs; with `long_job_threads`, a lane of that many
    // threads of its own for jobs that may take long (update downloads, the
    // restart hand-over), so that those can never hold up short ones.
    explicit BlockingPool(std::size_t threads, std::size_t long_job_threads = 0);
    // Waits until the work already handed in is done, then ends the threads.
    // Must not run on one of them.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `job` once on one of the pool's threads.
    template <class Job>
    void post(Job job) {
        post_erased(std::make_unique<JobOf<Job>>(std::move(job)));
    }

    // The lane for long jobs, itself a pool run_blocking takes; this pool
    // when it has no such lane.
    BlockingPool& long_jobs() { return long_jobs_ ? *long_jobs_ : *this; }

    // Waits up to `limit` until no job handed in (to this pool or its long
    // lane) is still running or waiting; true when none is. A job completes
    // by handing its result to the awaiting coroutine's executor, so an
    // io_context may be destroyed only once no job that may still complete
    // on it is left.
    bool wait_idle(std::chrono::milliseconds limit);

private:
    struct ErasedJob {
        virtual ~ErasedJob() = default;
        virtual void run() = 0;
    };
    template <class Job>
    struct JobOf final : ErasedJob {
        explicit JobOf(Job j) : job(std::move(j)) {}
        void run() override { job(); }
        Job job;
    };
    void post_erased(std::unique_ptr<ErasedJob> job);
    bool wait_idle_until(std::chrono::steady_clock::time_point deadline);

    struct Threads;
    std::unique_ptr<Threads> threads_;
    std::unique_ptr<BlockingPool> long_jobs_;
};

// The process's pool for the traffic's blocking work, created on first use:
// four threads for short jobs (owner lookups, the local-proxy checks of new
// flows, route checks, memory hand-backs). Never destroyed: a flow may still
// be waiting on it while the process exits.
BlockingPool& blocking_pool();

// The control API's pool, apart from the traffic's, created on first use:
// every local account may send requests, and no amount of them must keep a
// new flow waiting for its owner. Four threads for short jobs (tools, which
// end within their time limit, files, the system tables) and four for long
// ones (long_jobs()), of which the control API lets one client account hold
// at most two, so that another account's update check or upgrade always
// finds a thread. Never destroyed, as the one above.
BlockingPool& api_blocking_pool();

// Waits up to `limit` for the process's pools (the two above) to finish
// every job handed in; true at once for a pool that was never started.
bool blocking_jobs_done(std::chrono::milliseconds limit);

namespace detail {

// Calls `f` and completes `done` with the exception it threw, or with its
// value (none for a void call).
template <class F, class R, class Done>
void complete_call(F& f, Done& done) {
    std::exception_ptr failure;
    if constexpr (std::is_void_v<R>) {
        try {
            f();
        } catch (...) {
            failure = std::current_exception();
        }
        done.complete(failure);
    } else {
        std::optional<R> value;
        try {
            value.emplace(f());
        } catch (...) {
            failure = std::current_exception();
        }
        done.complete(failure, std::move(value));
    }
}

template <class R>
struct CallSignature {
    using type = void(std::exception_ptr, std::optional<R>);
};
template <>
struct CallSignature<void> {
    using type = void(std::exception_ptr);
};

template <class Signature>
struct ErasedHandlerFor;
template <class... Args>
struct ErasedHandlerFor<void(Args...)> {
    using type = ErasedHandler<Args...>;
};

}  // namespace detail

// Runs `f` on `pool` and resumes the caller with its result. `f` must stay
// alive until then (a named local of the caller's coroutine does).
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> run_blocking(BlockingPool& pool, F& f) {
    using Signature = typename detail::CallSignature<R>::type;
    using Done = typename detail::ErasedHandlerFor<Signature>::type;
    auto initiate = [&pool, &f](auto handler) {
        pool.post([done = Done(std::move(handler)), &f]() mutable { detail::complete_call<F, R>(f, done); });
    };
    if constexpr (std::is_void_v<R>) {
        co_await asio::async_initiate<decltype(asio::use_awaitable), Signature>(initiate, asio::use_awaitable);
    } else {
        std::optional<R> value =
            co_await asio::async_initiate<decltype(asio::use_awaitable), Signature>(initiate, asio::use_awaitable);
        co_return std::move(*value);
    }
}

}  // namespace corvanta::base
