// RttEstimator: the round-trip estimate (Jacobson/Karels, whole
// milliseconds) that sets the retransmission timeout.
//
// One sample at a time: the first send beyond everything sent before starts
// it, the acknowledgement covering it ends it, and a retransmission abandons
// it (an ACK after a resend cannot tell which copy it answers). Every third
// retransmission in a row without a sample doubles the estimate, so a dead
// peer is probed ever more slowly, up to 10 s apart.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "stack/time.hpp"
#include "stack/wire/seq_number.hpp"

namespace brindle::tcp {

class RttEstimator {
public:
    static constexpr std::uint32_t kMinRtoMs = 10;
    static constexpr std::uint32_t kMaxRtoMs = 10000;

    // clamp(rtt + max(5, 4 x dev), 10, 10000) ms; 700 ms initially.
    Duration retransmission_timeout() const;

    // A segment ending at `seq` went out at `now`.
    void on_send(Instant now, SeqNumber seq);
    // The peer acknowledged up to `seq` (received at `now`).
    void on_ack(Instant now, SeqNumber seq);
    // The unacknowledged data is being sent again.
    void on_retransmit();

    std::uint32_t rtt() const { return rtt_; }
    std::uint32_t dev() const { return dev_; }
    std::uint8_t rto_count() const { return rto_count_; }
    bool sampling() const { return timestamp_.has_value(); }

private:
    std::uint32_t rtt_ = 300;
    std::uint32_t dev_ = 100;
    std::optional<std::pair<Instant, SeqNumber>> timestamp_;
    std::optional<SeqNumber> max_seq_sent_;
    std::uint8_t rto_count_ = 0;
};

}  // namespace brindle::tcp
