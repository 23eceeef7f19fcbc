// The TCP socket's two timers.
//
// Timer is the connection timer, one of four things at a time: idle (with the
// next keep-alive, if keep-alives are on), waiting to retransmit, a fast
// retransmission due at once (three duplicate ACKs), or the TIME-WAIT close.
// AckDelayTimer holds back the bare ACK for received data so that it can ride
// on the next data segment.
#pragma once

#include <cstdint>
#include <optional>

#include "stack/common/poll_at.hpp"
#include "stack/time.hpp"

namespace brindle::tcp {

// How long a socket stays in TIME-WAIT after the last segment it saw there.
inline constexpr Duration kCloseDelay = Duration::from_secs(10);

class Timer {
public:
    enum class Kind : std::uint8_t { Idle, Retransmit, FastRetransmit, Close };

    // Idle, no keep-alive armed.
    Timer() = default;

    // Idle with the next keep-alive at now + keep_alive (none without an
    // interval).
    static Timer idle(Instant now, std::optional<Duration> keep_alive);
    // TIME-WAIT: the socket closes at now + 10 s.
    static Timer close(Instant now);

    Kind kind() const { return kind_; }
    std::optional<Instant> keep_alive_at() const { return keep_alive_at_; }
    Instant expires_at() const { return expires_at_; }
    Duration delay() const { return delay_; }

    void set_for_idle(Instant now, std::optional<Duration> keep_alive) { *this = idle(now, keep_alive); }
    void set_for_close(Instant now) { *this = close(now); }
    void set_for_fast_retransmit();
    // Arms the retransmission: from Idle or FastRetransmit at now + delay;
    // an expired Retransmit re-arms at now + its old delay with the delay
    // doubled; an unexpired Retransmit and Close stay as they are.
    void set_for_retransmit(Instant now, Duration delay);

    // Due for retransmission: the lateness (now - expires_at + delay for
    // Retransmit, zero for FastRetransmit), else nothing.
    std::optional<Duration> should_retransmit(Instant now) const;
    bool should_keep_alive(Instant now) const;
    bool should_close(Instant now) const;

    // Idle only: the next keep-alive moves to now + keep_alive (or none).
    void rewind_keep_alive(Instant now, std::optional<Duration> keep_alive);
    // Idle only: a keep-alive due at once (instant 0) when none is armed.
    void arm_keep_alive_now();

    PollAt poll_at() const;

private:
    Kind kind_ = Kind::Idle;
    std::optional<Instant> keep_alive_at_;
    Instant expires_at_;
    Duration delay_;
};

class AckDelayTimer {
public:
    enum class Kind : std::uint8_t { Idle, Waiting, Immediate };

    AckDelayTimer() = default;
    static AckDelayTimer waiting(Instant deadline) { return AckDelayTimer(Kind::Waiting, deadline); }
    static AckDelayTimer immediate() { return AckDelayTimer(Kind::Immediate, Instant::zero()); }

    Kind kind() const { return kind_; }
    Instant deadline() const { return deadline_; }
    // Idle and Immediate have expired; Waiting once now reaches the deadline.
    bool expired(Instant now) const { return kind_ != Kind::Waiting || now >= deadline_; }

private:
    AckDelayTimer(Kind k, Instant d) : kind_(k), deadline_(d) {}
    Kind kind_ = Kind::Idle;
    Instant deadline_;
};

}  // namespace brindle::tcp
