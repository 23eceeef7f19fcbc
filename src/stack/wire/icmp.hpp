// IcmpRepr: an ICMPv4 or an ICMPv6 message record, as the ICMP socket stores
// and re-parses its messages.
#pragma once

#include <cstddef>
#include <variant>

#include "stack/wire/icmpv4.hpp"
#include "stack/wire/icmpv6.hpp"

namespace brindle {

class IcmpRepr {
public:
    IcmpRepr(const Icmpv4Repr& r) : v_(r) {}  // NOLINT(google-explicit-constructor)
    IcmpRepr(const Icmpv6Repr& r) : v_(r) {}  // NOLINT(google-explicit-constructor)

    bool is_v4() const { return v_.index() == 0; }
    bool is_v6() const { return v_.index() == 1; }
    const Icmpv4Repr& v4() const { return std::get<0>(v_); }
    const Icmpv6Repr& v6() const { return std::get<1>(v_); }

    std::size_t buffer_len() const { return is_v4() ? v4().buffer_len() : v6().buffer_len(); }
    std::size_t wire_len() const { return buffer_len(); }

    friend bool operator==(const IcmpRepr& a, const IcmpRepr& b) {
        if (a.is_v4() != b.is_v4()) return false;
        return a.is_v4() ? a.v4() == b.v4() : a.v6() == b.v6();
    }

private:
    std::variant<Icmpv4Repr, Icmpv6Repr> v_;
};

}  // namespace brindle
