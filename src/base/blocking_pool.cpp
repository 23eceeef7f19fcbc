#include "base/blocking_pool.hpp"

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
};

BlockingPool::BlockingPool(std::size_t threads, std::size_t long_job_threads)
    : threads_(std::make_unique<Threads>(threads)),
      long_jobs_(long_job_threads > 0 ? std::make_unique<BlockingPool>(long_job_threads) : nullptr) {}

BlockingPool::~BlockingPool() {
    threads_->pool.join();
    long_jobs_.reset();
}

void BlockingPool::post_erased(std::unique_ptr<ErasedJob> job) {
    asio::post(threads_->pool, [job = std::move(job)] { job->run(); });
}

BlockingPool& blocking_pool() {
    static auto* pool = new BlockingPool(4, 2);
    return *pool;
}

}  // namespace corvanta::base
