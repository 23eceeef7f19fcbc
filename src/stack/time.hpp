// The stack's clock values: Instant (a point in time) and Duration (a span),
// both in whole microseconds, and the Clock the stack's caller reads them from.
//
// Every timer of the interface and the TCP socket (retransmission, delayed
// ACK, keep-alive, TIME-WAIT, inactivity) compares Instants taken from one
// Clock. That clock must be monotonic: a wall clock stepped by the user, NTP or
// a time-zone fix would move every deadline at once, aborting connections on
// a step forward and freezing them on a step back. MonotonicClock is the real
// one; ManualClock drives tests.
//
// Text form of both (used in log records): whole seconds, ".", the
// milliseconds within the second zero-padded to three digits, and "s";
// 1,234,567 us is "1.234s", 999 us is "0.000s", 61 s is "61.000s".
#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace brindle {

// A non-negative span of time in microseconds.
class Duration {
public:
    constexpr Duration() = default;

    static constexpr Duration from_micros(std::uint64_t us) { return Duration(us); }
    static constexpr Duration from_millis(std::uint64_t ms) { return Duration(ms * 1000); }
    static constexpr Duration from_secs(std::uint64_t s) { return Duration(s * 1000000); }
    static constexpr Duration zero() { return Duration(); }

    constexpr std::uint64_t total_micros() const { return us_; }
    // Whole milliseconds, truncated.
    constexpr std::uint64_t total_millis() const { return us_ / 1000; }
    // Whole seconds, truncated.
    constexpr std::uint64_t secs() const { return us_ / 1000000; }
    // The milliseconds within the current second (0-999).
    constexpr std::uint64_t millis() const { return us_ / 1000 % 1000; }

    constexpr auto operator<=>(const Duration&) const = default;

    constexpr Duration operator+(Duration other) const { return Duration(us_ + other.us_); }
    // Saturates at zero: a span is never negative.
    constexpr Duration operator-(Duration other) const {
        return Duration(us_ > other.us_ ? us_ - other.us_ : 0);
    }
    constexpr Duration operator*(std::uint64_t factor) const { return Duration(us_ * factor); }
    constexpr Duration operator/(std::uint64_t divisor) const { return Duration(us_ / divisor); }
    constexpr Duration& operator+=(Duration other) { return *this = *this + other; }
    constexpr Duration& operator-=(Duration other) { return *this = *this - other; }

private:
    constexpr explicit Duration(std::uint64_t us) : us_(us) {}
    std::uint64_t us_ = 0;
};

// A point in time: signed microseconds since the epoch of the clock it was
// read from (for MonotonicClock an arbitrary fixed point such as boot, not
// 1970). Instant 0 is a valid value that lies before every real reading; the
// TCP socket uses it for "due at once" and "never armed".
class Instant {
public:
    constexpr Instant() = default;

    static constexpr Instant from_micros(std::int64_t us) { return Instant(us); }
    static constexpr Instant from_millis(std::int64_t ms) { return Instant(ms * 1000); }
    static constexpr Instant from_secs(std::int64_t s) { return Instant(s * 1000000); }
    static constexpr Instant zero() { return Instant(); }

    constexpr std::int64_t total_micros() const { return us_; }
    // Whole milliseconds, truncated towards zero.
    constexpr std::int64_t total_millis() const { return us_ / 1000; }
    // Whole seconds, truncated towards zero.
    constexpr std::int64_t secs() const { return us_ / 1000000; }
    // The milliseconds within the current second, truncated towards zero
    // (negative for a negative instant).
    constexpr std::int64_t millis() const { return us_ / 1000 % 1000; }

    constexpr auto operator<=>(const Instant&) const = default;

    constexpr Instant operator+(Duration d) const {
        return Instant(us_ + static_cast<std::int64_t>(d.total_micros()));
    }
    constexpr Instant operator-(Duration d) const {
        return Instant(us_ - static_cast<std::int64_t>(d.total_micros()));
    }
    constexpr Instant& operator+=(Duration d) { return *this = *this + d; }
    constexpr Instant& operator-=(Duration d) { return *this = *this - d; }

    // The distance between two instants, whichever comes first (never
    // negative, as a Duration). Use `saturating_since` where an instant that
    // lies in the future must count as zero.
    constexpr Duration operator-(Instant other) const {
        return Duration::from_micros(us_ >= other.us_ ? static_cast<std::uint64_t>(us_ - other.us_)
                                                      : static_cast<std::uint64_t>(other.us_ - us_));
    }
    // Time elapsed from `earlier` to this instant; zero when `earlier` is
    // not earlier.
    constexpr Duration saturating_since(Instant earlier) const {
        return us_ > earlier.us_ ? Duration::from_micros(static_cast<std::uint64_t>(us_ - earlier.us_))
                                 : Duration::zero();
    }

private:
    constexpr explicit Instant(std::int64_t us) : us_(us) {}
    std::int64_t us_ = 0;
};

std::string to_string(Duration d);
std::string to_string(Instant t);
std::ostream& operator<<(std::ostream& os, Duration d);
std::ostream& operator<<(std::ostream& os, Instant t);

// Where the stack's caller reads the current Instant. The stack itself never
// reads a clock; every operation that needs the time takes `now` from its
// caller, which takes it from one Clock for the life of the stack.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
};

// The real clock: the system's monotonic clock (std::chrono::steady_clock),
// which never jumps when the wall-clock time is changed.
class MonotonicClock final : public Clock {
public:
    Instant now() const override;
};

// A clock that moves only when told; for tests and simulations.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Instant start = Instant::zero()) : now_(start) {}
    Instant now() const override { return now_; }
    void set(Instant t) { now_ = t; }
    void advance(Duration d) { now_ += d; }

private:
    Instant now_;
};

}  // namespace brindle

template <>
struct fmt::formatter<brindle::Duration> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(brindle::Duration d, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(brindle::to_string(d), ctx);
    }
};

template <>
struct fmt::formatter<brindle::Instant> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(brindle::Instant t, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(brindle::to_string(t), ctx);
    }
};
