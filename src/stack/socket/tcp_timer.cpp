/*
 * Each change of kind replaces the whole timer, so no deadline or delay of the previous kind
 * survives it. The setters look at the current kind to decide whether a request applies, while the
 * queries only compare the caller's instant with the stored ones. No clock is read here: the
 * caller passes the time in, and poll_at() tells it when to look again.
 */
#include "stack/socket/tcp_timer.hpp"

namespace brindle::tcp {

Timer Timer::idle(Instant now, std::optional<Duration> keep_alive) {
    Timer t;
    if (keep_alive) t.keep_alive_at_ = now + *keep_alive;
    return t;
}

Timer Timer::close(Instant now) {
    Timer t;
    t.kind_ = Kind::Close;
    t.expires_at_ = now + kCloseDelay;
    return t;
}

void Timer::set_for_fast_retransmit() {
    *this = Timer();
    kind_ = Kind::FastRetransmit;
}

void Timer::set_for_retransmit(Instant now, Duration delay) {
    switch (kind_) {
        case Kind::Idle:
        case Kind::FastRetransmit:
            *this = Timer();
            kind_ = Kind::Retransmit;
            expires_at_ = now + delay;
            delay_ = delay;
            break;
        case Kind::Retransmit:
            if (now >= expires_at_) {
                // The old delay sets this deadline and only then doubles for the next one. Armed
                // at 0 s with a delay of 1 s, a call at 1 s moves the expiry to 2 s and the delay
                // to 2 s; a call at 2 s gives 4 s and 4 s.
                expires_at_ = now + delay_;
                delay_ = delay_ * 2;
            }
            break;
        case Kind::Close:
            break;
    }
}

std::optional<Duration> Timer::should_retransmit(Instant now) const {
    if (kind_ == Kind::Retransmit && now >= expires_at_) return now.saturating_since(expires_at_) + delay_;
    if (kind_ == Kind::FastRetransmit) return Duration::zero();
    return std::nullopt;
}

bool Timer::should_keep_alive(Instant now) const {
    return kind_ == Kind::Idle && keep_alive_at_ && now >= *keep_alive_at_;
}

bool Timer::should_close(Instant now) const { return kind_ == Kind::Close && now >= expires_at_; }

void Timer::rewind_keep_alive(Instant now, std::optional<Duration> keep_alive) {
    if (kind_ != Kind::Idle) return;
    keep_alive_at_ = keep_alive ? std::optional<Instant>(now + *keep_alive) : std::nullopt;
}

void Timer::arm_keep_alive_now() {
    if (kind_ == Kind::Idle && !keep_alive_at_) keep_alive_at_ = Instant::zero();
}

PollAt Timer::poll_at() const {
    switch (kind_) {
        case Kind::Idle: return keep_alive_at_ ? PollAt::time(*keep_alive_at_) : PollAt::ingress();
        case Kind::Retransmit:
        case Kind::Close: return PollAt::time(expires_at_);
        case Kind::FastRetransmit: return PollAt::now();
    }
    return PollAt::ingress();
}

}  // namespace brindle::tcp
