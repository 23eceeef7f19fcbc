#include "base/blocking_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <type_traits>

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "base/awaitable_fwd.hpp"

namespace corvanta::base {

// The forward declaration names the very type Asio defines.
static_assert(std::is_same_v<Awaitable<int>, asio::awaitable<int>>);

struct BlockingPool::Threads {
    explicit Threads(std::size_t n) : pool(n) {}
    asio::thread_pool pool;
    // Jobs handed in and not yet done, their result handed on included.
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t in_flight = 0;
};

BlockingPool::BlockingPool(std::size_t threads, std::size_t long_job_threads)
    : threads_(std::make_unique<Threads>(threads)),
      long_jobs_(long_job_threads > 0 ? std::make_unique<BlockingPool>(long_job_threads) : nullptr) {}

BlockingPool::~BlockingPool() {
    threads_->pool.join();
    long_jobs_.reset();
}

void BlockingPool::post_erased(std::unique_ptr<ErasedJob> job) {
    Threads& t = *threads_;
    {
        std::lock_guard lock(t.mutex);
        ++t.in_flight;
    }
    asio::post(t.pool, [&t, job = std::move(job)]() mutable {
        job->run();
        job.reset();
        std::lock_guard lock(t.mutex);
        if (--t.in_flight == 0) t.idle.notify_all();
    });
}

bool BlockingPool::wait_idle_until(std::chrono::steady_clock::time_point deadline) {
    Threads& t = *threads_;
    std::unique_lock lock(t.mutex);
    if (!t.idle.wait_until(lock, deadline, [&t] { return t.in_flight == 0; })) return false;
    lock.unlock();
    return !long_jobs_ || long_jobs_->wait_idle_until(deadline);
}

bool BlockingPool::wait_idle(std::chrono::milliseconds limit) {
    return wait_idle_until(std::chrono::steady_clock::now() + limit);
}

namespace {
// Set once each of the process's pools exists, so that an exit path can wait
// for them without starting them.
std::atomic<BlockingPool*> started_traffic_pool{nullptr};
std::atomic<BlockingPool*> started_api_pool{nullptr};

bool done_or_never_started(const std::atomic<BlockingPool*>& started, std::chrono::steady_clock::time_point deadline) {
    BlockingPool* pool = started.load();
    if (pool == nullptr) return true;
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    return pool->wait_idle(std::max(left, std::chrono::milliseconds(0)));
}
}  // namespace

BlockingPool& blocking_pool() {
    // Shared by every layer that carries traffic (a Runtime hands it to its
    // engine): process-wide so that one set of threads bounds that work;
    // never destroyed: a flow may still wait on it while the process exits.
    static auto* pool = [] {
        auto* p = new BlockingPool(4);
        started_traffic_pool.store(p);
        return p;
    }();
    return *pool;
}

BlockingPool& api_blocking_pool() {
    static auto* pool = [] {
        auto* p = new BlockingPool(4, 4);
        started_api_pool.store(p);
        return p;
    }();
    return *pool;
}

bool blocking_jobs_done(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const bool traffic_done = done_or_never_started(started_traffic_pool, deadline);
    return done_or_never_started(started_api_pool, deadline) && traffic_done;
}

}  // namespace corvanta::base
