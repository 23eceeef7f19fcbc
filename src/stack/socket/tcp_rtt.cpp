/*
 * Keeps a smoothed round trip and deviation in whole milliseconds and derives the timeout from
 * them at each call. on_send opens a sample, on_ack folds it in and on_retransmit discards it, all
 * through timestamp_.
 */
#include "stack/socket/tcp_rtt.hpp"

#include <algorithm>

#include "stack/socket/tcp_log.hpp"

namespace brindle::tcp {

Duration RttEstimator::retransmission_timeout() const {
    const std::uint64_t margin = std::max<std::uint64_t>(5, 4ull * dev_);
    const std::uint64_t rto = std::clamp<std::uint64_t>(rtt_ + margin, kMinRtoMs, kMaxRtoMs);
    return Duration::from_millis(rto);
}

void RttEstimator::on_send(Instant now, SeqNumber seq) {
    // A resend ends at or below the highest sequence sent, so it opens no sample.
    if (max_seq_sent_ && seq <= *max_seq_sent_) return;
    max_seq_sent_ = seq;
    if (!timestamp_) {
        timestamp_ = {now, seq};
        lg().trace("rtte: sampling at seq={}", seq.to_u32());
    }
}

void RttEstimator::on_ack(Instant now, SeqNumber seq) {
    if (!timestamp_ || seq < timestamp_->second) return;
    const auto sample = std::uint32_t(std::min<std::uint64_t>((now - timestamp_->first).total_millis(), UINT32_MAX));
    // Rounded up. From rtt 300 and dev 100, a 100 ms sample gives rtt 275, a difference of 175
    // from that new rtt, dev 119 and a timeout of 751 ms.
    rtt_ = std::uint32_t((7ull * rtt_ + sample + 7) / 8);
    const std::uint32_t diff = rtt_ > sample ? rtt_ - sample : sample - rtt_;
    dev_ = std::uint32_t((3ull * dev_ + diff + 3) / 4);
    rto_count_ = 0;
    lg().trace("rtte: sample={} rtt={} dev={} rto={}", sample, rtt_, dev_, retransmission_timeout());
    timestamp_.reset();
}

void RttEstimator::on_retransmit() {
    if (timestamp_) {
        lg().trace("rtte: abort sampling due to retransmit");
        timestamp_.reset();
    }
    if (rto_count_ < 255) ++rto_count_;
    if (rto_count_ == 3) {
        rto_count_ = 0;
        // dev_ stays: with rtt 300 and dev 100 the timeout goes from 700 to 1000 ms.
        rtt_ = std::min<std::uint32_t>(rtt_ * 2, kMaxRtoMs);
        lg().trace("rtte: too many retransmissions, increasing: rtt={} dev={} rto={}", rtt_, dev_,
                   retransmission_timeout());
    }
}

}  // namespace brindle::tcp
