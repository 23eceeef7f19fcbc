/*
 * Formats clock values and reads the real clock; both to_string overloads pass sign and magnitude
 * to one helper, whose text the stream operators reuse.
 */
#include "stack/time.hpp"

#include <chrono>
#include <ostream>

namespace brindle {

namespace {

std::string seconds_text(bool negative, std::uint64_t abs_us) {
    // The sign comes separately because whole seconds may be 0: -1,500 us gives "-0.001s", the
    // rest being cut, not rounded.
    return fmt::format("{}{}.{:03}s", negative ? "-" : "", abs_us / 1000000, abs_us / 1000 % 1000);
}

}  // namespace

std::string to_string(Duration d) { return seconds_text(false, d.total_micros()); }

std::string to_string(Instant t) {
    const std::int64_t us = t.total_micros();
    // Magnitude computed in unsigned arithmetic so the most negative value
    // does not overflow.
    const std::uint64_t abs_us = us < 0 ? 0 - static_cast<std::uint64_t>(us) : static_cast<std::uint64_t>(us);
    return seconds_text(us < 0, abs_us);
}

std::ostream& operator<<(std::ostream& os, Duration d) { return os << to_string(d); }
std::ostream& operator<<(std::ostream& os, Instant t) { return os << to_string(t); }

Instant MonotonicClock::now() const {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    // The cast truncates to whole microseconds, so two close readings can be equal.
    return Instant::from_micros(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

}  // namespace brindle
