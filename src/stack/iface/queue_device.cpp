/*
 * Moves packet buffers between the owner and the interface and reuses them in both directions. A
 * received buffer goes from rx_ to current_ and then to spent_; a sent one goes from tx_spare_ to
 * tx_ and out to the owner. tx_ and tx_offload_ run in parallel, so each push or pop on one needs
 * its match on the other.
 */
#include "stack/iface/queue_device.hpp"

#include <algorithm>

namespace brindle {

std::optional<std::vector<std::uint8_t>> QueueDevice::take_sent(TxOffload* offload) {
    if (tx_.empty()) return std::nullopt;
    std::vector<std::uint8_t> p = std::move(tx_.front());
    tx_.pop_front();
    // The record is popped below even when the caller does not ask for it, or later packets would
    // be paired with the wrong offload.
    if (offload) *offload = tx_offload_.front();
    tx_offload_.pop_front();
    return p;
}

std::optional<std::span<const std::uint8_t>> QueueDevice::receive(Instant) {
    if (rx_.empty()) return std::nullopt;
    // The span returned last time points into current_, so that buffer is retired only now, and
    // the span ends with this call. The capacity test skips the empty buffer before the first
    // packet.
    if (current_.capacity() > 0 && spent_.size() < spent_limit_) spent_.push_back(std::move(current_));
    current_ = std::move(rx_.front());
    rx_.pop_front();
    return std::span<const std::uint8_t>(current_);
}

void QueueDevice::take_spent(std::vector<std::vector<std::uint8_t>>& out) {
    for (auto& b : spent_) out.push_back(std::move(b));
    spent_.clear();
}

bool QueueDevice::can_transmit(Instant) { return tx_.size() < tx_limit_; }

void QueueDevice::transmit(Instant, std::size_t len, const TxOffload& offload,
                           FunctionRef<void(std::span<std::uint8_t>)> fill) {
    if (tx_spare_.empty()) {
        tx_.emplace_back(len, 0);
    } else {
        tx_.push_back(std::move(tx_spare_.back()));
        tx_spare_.pop_back();
        // Records the low point after each buffer taken, for release_unused_tx_buffers.
        tx_spare_low_ = std::min(tx_spare_low_, tx_spare_.size());
        tx_.back().assign(len, 0);
    }
    tx_offload_.push_back(offload);
    fill(tx_.back());
}

void QueueDevice::give_tx_buffers(std::vector<std::vector<std::uint8_t>>& buffers, std::size_t limit) {
    for (auto& b : buffers)
        if (tx_spare_.size() < limit) tx_spare_.push_back(std::move(b));
    buffers.clear();
}

void QueueDevice::release_unused_tx_buffers() {
    // The buffers below the low mark stayed in the list the whole period.
    const auto unused = std::ptrdiff_t(std::min(tx_spare_low_, tx_spare_.size()));
    // transmit takes from the back, so idle buffers gather at the front. If 10 buffers fell to 6
    // and are 10 again, the first 6 go and 4 stay.
    tx_spare_.erase(tx_spare_.begin(), tx_spare_.begin() + unused);
    if (tx_spare_.empty()) tx_spare_.shrink_to_fit();
    tx_spare_low_ = tx_spare_.size();
}

}  // namespace brindle
