#include "engine/blocking_pool.hpp"

namespace corvanta::engine {

asio::thread_pool& blocking_pool() {
    // Never destroyed: a flow may still be waiting on it while the process
    // exits.
    static auto* pool = new asio::thread_pool(4);
    return *pool;
}

}  // namespace corvanta::engine
