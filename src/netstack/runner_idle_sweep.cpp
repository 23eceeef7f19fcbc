// The runner's idle sweep: connections that moved no data for a while give
// back their buffer arrays, and so do the shared pool and the device.
#include <chrono>

#include "netstack/runner_core.hpp"
#include "stack/storage/octet_pool.hpp"

namespace corvanta::netstack::detail {
namespace {

using brindle::Duration;
using brindle::Instant;
using brindle::TcpSocket;

// A connection keeps its buffer arrays while it moves data; once it has
// moved none for between one and two of these, it gives them back, and the
// arrays nobody took for that long go back to the allocator.
constexpr Duration kRingIdleSweep = Duration::from_secs(1);

}  // namespace

void RunnerCore::release_idle_buffers(Instant now) {
    if (now < next_sweep_) return;
    next_sweep_ = now + kRingIdleSweep;
    // Serviced in the period before, but not in the one that ends now.
    for (const Mark& m : active_before_) {
        Entry* e = entry_at(m.slot);
        if (e == nullptr || e->order != m.order || e->active_in == sweep_no_ || !e->conn) continue;
        sockets_.get<TcpSocket>(e->handle).release_idle_buffers();
        std::lock_guard g(e->conn->mu);
        e->conn->rx.release_storage();
        e->conn->tx.release_storage();
    }
    active_before_.swap(active_);
    active_.clear();
    ++sweep_no_;
    brindle::OctetPool::trim(std::chrono::microseconds(kRingIdleSweep.total_micros()));
    // The per-slot records follow the socket list when its empty tail goes.
    const std::size_t slots = sockets_.trim_spare_slots();
    if (entries_.size() > slots) {
        entries_.resize(slots);
        entries_.shrink_to_fit();
    }
    if (handshake_deadlines_.empty()) handshake_deadlines_ = {};
    device_.release_unused_tx_buffers();
}

}  // namespace corvanta::netstack::detail
