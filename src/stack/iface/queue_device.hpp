// QueueDevice: a Device over two in-memory queues of packets. Its owner
// pushes received packets in and takes the sent ones out, in between polls
// of the interface; the outgoing queue holds at most `tx_limit` packets, so
// a slow owner makes the interface stop sending (and its sockets retry)
// instead of growing without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "stack/iface/device.hpp"

namespace brindle {

class QueueDevice final : public Device {
public:
    explicit QueueDevice(std::size_t tx_limit = 1024) : tx_limit_(tx_limit) {}

    void push_received(std::vector<std::uint8_t> packet) { rx_.push_back(std::move(packet)); }
    // The oldest sent packet, or nullopt; `offload` (when given) receives
    // what the interface asked of the device for it.
    std::optional<std::vector<std::uint8_t>> take_sent(TxOffload* offload = nullptr);
    const std::deque<std::vector<std::uint8_t>>& sent() const { return tx_; }
    // The offload of each packet in `sent()`, in the same order.
    const std::deque<TxOffload>& sent_offloads() const { return tx_offload_; }
    std::size_t received_waiting() const { return rx_.size(); }
    // Keeps up to `limit` buffers of received packets the interface is done
    // with (none by default; more are freed), which `take_spent` moves to
    // `out` for the owner to fill again rather than allocate. They keep
    // their size and bytes, which the owner overwrites.
    void keep_spent(std::size_t limit) { spent_limit_ = limit; }
    void take_spent(std::vector<std::vector<std::uint8_t>>& out);
    // Buffers of sent packets the owner is done with (at most `limit` are
    // kept, more are freed), which `transmit` fills again rather than
    // allocate; `buffers` is left empty.
    void give_tx_buffers(std::vector<std::vector<std::uint8_t>>& buffers, std::size_t limit);
    // Frees the kept buffers of sent packets that `transmit` has not needed
    // since the last call: a burst of large (offloaded) packets would
    // otherwise keep up to `limit` of them for good. The owner calls it
    // once per period; buffers that cycle while traffic flows stay.
    void release_unused_tx_buffers();
    void set_tx_limit(std::size_t limit) { tx_limit_ = limit; }

    std::optional<std::span<const std::uint8_t>> receive(Instant now) override;
    bool can_transmit(Instant now) override;
    using Device::transmit;
    void transmit(Instant now, std::size_t len, const TxOffload& offload,
                  FunctionRef<void(std::span<std::uint8_t>)> fill) override;

private:
    std::deque<std::vector<std::uint8_t>> rx_;
    std::deque<std::vector<std::uint8_t>> tx_;
    std::deque<TxOffload> tx_offload_;
    std::vector<std::uint8_t> current_;
    std::vector<std::vector<std::uint8_t>> spent_;
    std::vector<std::vector<std::uint8_t>> tx_spare_;
    // The fewest buffers `tx_spare_` held since the last release.
    std::size_t tx_spare_low_ = 0;
    std::size_t tx_limit_;
    std::size_t spent_limit_ = 0;
};

}  // namespace brindle
