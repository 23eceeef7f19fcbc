// PollAt: when a socket next needs the interface to poll it.
//
// Now: it has something to send at once. Time(t): a timer of its fires at t.
// Ingress: only an incoming packet can give it work. Ordered
// Now < Time < Ingress, two Time values by their instant, so the packet loop
// sleeps until the smallest value over all sockets.
#pragma once

#include <compare>
#include <cstdint>

#include "stack/time.hpp"

namespace brindle {

class PollAt {
public:
    enum class Kind : std::uint8_t { Now = 0, Time = 1, Ingress = 2 };

    static constexpr PollAt now() { return PollAt(Kind::Now, Instant::zero()); }
    static constexpr PollAt time(Instant at) { return PollAt(Kind::Time, at); }
    static constexpr PollAt ingress() { return PollAt(Kind::Ingress, Instant::zero()); }

    constexpr Kind kind() const { return kind_; }
    constexpr bool is_now() const { return kind_ == Kind::Now; }
    constexpr bool is_time() const { return kind_ == Kind::Time; }
    constexpr bool is_ingress() const { return kind_ == Kind::Ingress; }
    // The instant of a Time value (Instant 0 for the other kinds).
    constexpr Instant instant() const { return at_; }

    constexpr std::strong_ordering operator<=>(const PollAt& o) const {
        if (kind_ != o.kind_) return kind_ <=> o.kind_;
        return kind_ == Kind::Time ? at_ <=> o.at_ : std::strong_ordering::equal;
    }
    constexpr bool operator==(const PollAt& o) const { return (*this <=> o) == 0; }

private:
    constexpr PollAt(Kind k, Instant at) : kind_(k), at_(at) {}
    Kind kind_;
    Instant at_;
};

}  // namespace brindle
