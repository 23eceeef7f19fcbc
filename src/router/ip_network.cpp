/*
 * Builds networks from text or a single address and tests membership by comparing leading address
 * bytes. Bad text gives an empty optional.
 */
#include "router/ip_network.hpp"

namespace corvanta::router {
namespace {

// Compares the first `bits` bits of two big-endian byte strings.
template <std::size_t N>
bool same_prefix(const std::array<std::uint8_t, N>& a, const std::array<std::uint8_t, N>& b, unsigned bits) {
    // For a /20, two whole bytes are compared, then the upper four bits of the third under mask
    // 0xF0. At a full-length prefix the remainder is 0, so the return comes before an index past
    // the array.
    std::size_t whole = bits / 8;
    for (std::size_t i = 0; i < whole; ++i)
        if (a[i] != b[i]) return false;
    unsigned rest = bits % 8;
    if (rest == 0) return true;
    auto mask = std::uint8_t(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

IpNetwork IpNetwork::host(base::IpAddr addr) { return IpNetwork(addr, addr.is_v4() ? 32 : 128); }

std::optional<IpNetwork> IpNetwork::parse(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto addr = base::IpAddr::parse(text.substr(0, slash));
    if (!addr) return std::nullopt;

    auto digits = text.substr(slash + 1);
    // Three digits cap the number at 999, so the sum below cannot overflow. Leading zeros pass:
    // "/008" reads as 8.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    unsigned prefix = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        prefix = prefix * 10 + unsigned(c - '0');
    }
    if (prefix > (addr->is_v4() ? 32u : 128u)) return std::nullopt;
    return IpNetwork(*addr, std::uint8_t(prefix));
}

bool IpNetwork::contains(const base::IpAddr& ip) const {
    // The families must agree before either side's octets are taken.
    if (addr_.is_v4() != ip.is_v4()) return false;
    if (ip.is_v4()) return same_prefix(addr_.v4().octets(), ip.v4().octets(), prefix_);
    return same_prefix(addr_.v6().octets(), ip.v6().octets(), prefix_);
}

}  // namespace corvanta::router
