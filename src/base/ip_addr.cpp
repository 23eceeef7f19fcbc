/*
 * Converts IP and socket addresses to and from text and hashes them for unordered containers. The
 * parsing helpers share a cursor: each takes the whole text and a position and moves it past what
 * it accepted, and the public parse functions then insist that the cursor reached the end. Socket
 * address parsing splits off the port, and inside brackets the scope, before handing the rest to
 * the address parsers. Malformed text yields an empty optional and no reason.
 */
#include "base/ip_addr.hpp"

#include <charconv>

#include <fmt/format.h>

namespace corvanta::base {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a decimal number of at most `max_digits` digits without a leading
// zero (a lone "0" is fine); advances `pos`.
std::optional<std::uint32_t> read_decimal(std::string_view s, std::size_t& pos, int max_digits) {
    // On failure `pos` may already have moved, so callers give up instead of trying another
    // reading from it.
    std::size_t start = pos;
    std::uint32_t v = 0;
    while (pos < s.size() && is_digit(s[pos]) && int(pos - start) < max_digits) {
        v = v * 10 + std::uint32_t(s[pos] - '0');
        ++pos;
    }
    if (pos == start) return std::nullopt;
    if (pos < s.size() && is_digit(s[pos])) return std::nullopt;  // too many digits
    if (pos - start > 1 && s[start] == '0') return std::nullopt;
    return v;
}

// Parses a dotted-decimal IPv4 address starting at `pos`; advances `pos`.
std::optional<Ipv4Addr> read_ipv4(std::string_view s, std::size_t& pos) {
    std::array<std::uint8_t, 4> o{};
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= s.size() || s[pos] != '.') return std::nullopt;
            ++pos;
        }
        // Three digits still let 256 to 999 through, hence the range check; a fourth digit fails
        // inside read_decimal.
        auto v = read_decimal(s, pos, 3);
        if (!v || *v > 255) return std::nullopt;
        o[i] = std::uint8_t(*v);
    }
    return Ipv4Addr(o);
}

}  // namespace

std::optional<Ipv4Addr> Ipv4Addr::parse(std::string_view text) {
    std::size_t pos = 0;
    auto a = read_ipv4(text, pos);
    if (!a || pos != text.size()) return std::nullopt;
    return a;
}

std::string Ipv4Addr::to_string() const {
    return fmt::format("{}.{}.{}.{}", octets_[0], octets_[1], octets_[2], octets_[3]);
}

std::optional<Ipv6Addr> Ipv6Addr::parse(std::string_view s) {
    // Groups before and after a "::", each up to 4 hex digits; the last part
    // may be a dotted IPv4 address worth two groups.
    std::array<std::uint16_t, 8> head{}, tail{};
    int nhead = 0, ntail = 0;
    bool compressed = false;
    std::size_t pos = 0;

    // Reads groups until the text ends or a "::" is met, leaving `pos` on the first colon of the
    // "::" so the caller can tell the two apart. False means malformed text.
    auto read_groups = [&](std::array<std::uint16_t, 8>& out, int& n, int limit) -> bool {
        while (pos < s.size()) {
            // Checked before each group, so a ninth group is refused before it could be written
            // past the array.
            if (n >= limit) return false;
            // IPv4 tail?
            std::size_t probe = pos;
            while (probe < s.size() && is_digit(s[probe])) ++probe;
            if (probe < s.size() && s[probe] == '.') {
                if (n + 2 > limit) return false;
                auto v4 = read_ipv4(s, pos);
                if (!v4 || pos != s.size()) return false;
                out[n++] = std::uint16_t(v4->octets()[0] << 8 | v4->octets()[1]);
                out[n++] = std::uint16_t(v4->octets()[2] << 8 | v4->octets()[3]);
                return true;
            }
            std::uint32_t v = 0;
            int digits = 0;
            while (pos < s.size() && hex_value(s[pos]) >= 0 && digits < 4) {
                v = v * 16 + std::uint32_t(hex_value(s[pos]));
                ++pos;
                ++digits;
            }
            if (digits == 0) return false;
            if (pos < s.size() && hex_value(s[pos]) >= 0) return false;
            out[n++] = std::uint16_t(v);
            if (pos == s.size()) return true;
            if (s[pos] != ':') return false;
            // "::" ends this run of groups.
            if (pos + 1 < s.size() && s[pos + 1] == ':') return true;
            ++pos;
            if (pos == s.size()) return false;  // trailing single colon
        }
        return true;
    };

    // A leading "::" is taken here because read_groups would find no digit before the colon and
    // fail.
    if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
        compressed = true;
        pos = 2;
    } else {
        if (!read_groups(head, nhead, 8)) return std::nullopt;
        if (pos < s.size()) {  // stopped at "::"
            compressed = true;
            pos += 2;
        }
    }
    if (compressed) {
        // The "::" stands for at least one zero group, so head and tail together may hold seven.
        if (pos < s.size() && !read_groups(tail, ntail, 7 - nhead)) return std::nullopt;
        // A second "::" stops the tail early: in "1::2::3" the cursor is left after the 2.
        if (pos != s.size()) return std::nullopt;
        // Catches eight groups followed by a final "::", where the tail was not read and its limit
        // never applied.
        if (nhead + ntail > 7) return std::nullopt;
    } else if (nhead != 8) {
        return std::nullopt;
    }

    std::array<std::uint16_t, 8> groups{};
    for (int i = 0; i < nhead; ++i) groups[i] = head[i];
    // The tail is right-aligned and the gap stays zero: "1::2:3" fills groups 0, 6 and 7.
    for (int i = 0; i < ntail; ++i) groups[8 - ntail + i] = tail[i];
    std::array<std::uint8_t, 16> o{};
    for (int i = 0; i < 8; ++i) {
        o[2 * i] = std::uint8_t(groups[i] >> 8);
        o[2 * i + 1] = std::uint8_t(groups[i]);
    }
    return Ipv6Addr(o);
}

std::optional<Ipv4Addr> Ipv6Addr::to_ipv4_mapped() const {
    for (int i = 0; i < 10; ++i)
        if (octets_[i] != 0) return std::nullopt;
    if (octets_[10] != 0xff || octets_[11] != 0xff) return std::nullopt;
    return Ipv4Addr(octets_[12], octets_[13], octets_[14], octets_[15]);
}

bool Ipv6Addr::is_unspecified() const { return *this == Ipv6Addr(); }

bool Ipv6Addr::is_loopback() const {
    std::array<std::uint8_t, 16> one{};
    one[15] = 1;
    return octets_ == one;
}

std::string Ipv6Addr::to_string() const {
    if (auto v4 = to_ipv4_mapped()) return "::ffff:" + v4->to_string();
    // Longest run of zero groups (length >= 2), first one on a tie.
    int best_start = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (segment(i) != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && segment(j) == 0) ++j;
        // The strict comparison keeps the first run on a tie: 2001:db8:0:0:1:0:0:1 becomes
        // "2001:db8::1:0:0:1".
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 2) best_start = -1;
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            // The loop's own increment makes the last step past the run.
            i += best_len - 1;
            continue;
        }
        // After "::" the separator is already there; another colon would make three.
        if (!out.empty() && out.back() != ':') out += ':';
        out += fmt::format("{:x}", segment(i));
    }
    return out;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
    // The order cannot change the result: a bare dotted address fills just two IPv6 groups, so the
    // IPv6 parser refuses it.
    if (auto v4 = Ipv4Addr::parse(text)) return IpAddr(*v4);
    if (auto v6 = Ipv6Addr::parse(text)) return IpAddr(*v6);
    return std::nullopt;
}

bool IpAddr::is_unspecified() const { return is_v4() ? v4().is_unspecified() : v6().is_unspecified(); }
bool IpAddr::is_loopback() const { return is_v4() ? v4().is_loopback() : v6().is_loopback(); }

IpAddr IpAddr::unmapped() const {
    if (is_v6()) {
        if (auto mapped = v6().to_ipv4_mapped()) return *mapped;
    }
    return *this;
}
std::string IpAddr::to_string() const { return is_v4() ? v4().to_string() : v6().to_string(); }

std::optional<SocketAddr> SocketAddr::parse(std::string_view s) {
    auto read_port = [](std::string_view p) -> std::optional<std::uint16_t> {
        std::size_t pos = 0;
        // Ports may carry leading zeros ("80" and "080" alike), as the
        // standard socket-address parsers accept them.
        if (p.empty()) return std::nullopt;
        std::uint32_t v = 0;
        for (; pos < p.size(); ++pos) {
            if (!is_digit(p[pos])) return std::nullopt;
            v = v * 10 + std::uint32_t(p[pos] - '0');
            // Checking after each digit keeps `v` from overflowing, however many digits the text
            // has.
            if (v > 65535) return std::nullopt;
        }
        return std::uint16_t(v);
    };
    if (!s.empty() && s[0] == '[') {
        auto close = s.find(']');
        // With the colon known to be there, `close + 2` is at most the text's length, so the
        // substr below cannot throw. "[::1]:" gives an empty port, which read_port refuses.
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
            return std::nullopt;
        std::string_view inner = s.substr(1, close - 1);
        std::uint32_t scope = 0;
        if (auto pct = inner.find('%'); pct != std::string_view::npos) {
            std::string_view sc = inner.substr(pct + 1);
            if (sc.empty()) return std::nullopt;
            for (char c : sc)
                if (!is_digit(c)) return std::nullopt;
            // Interface names such as "%eth0" were refused above; this refuses numbers that do not
            // fit 32 bits.
            auto [p, ec] = std::from_chars(sc.data(), sc.data() + sc.size(), scope);
            if (ec != std::errc() || p != sc.data() + sc.size()) return std::nullopt;
            inner = inner.substr(0, pct);
        }
        auto v6 = Ipv6Addr::parse(inner);
        auto port = read_port(s.substr(close + 2));
        if (!v6 || !port) return std::nullopt;
        return SocketAddr(IpAddr(*v6), *port, 0, scope);
    }
    // Without brackets the part before the last colon must be IPv4, so "::1:80" is refused instead
    // of guessed at.
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto v4 = Ipv4Addr::parse(s.substr(0, colon));
    auto port = read_port(s.substr(colon + 1));
    if (!v4 || !port) return std::nullopt;
    return SocketAddr(IpAddr(*v4), *port);
}

// flowinfo is not written, nor is a scope id on an IPv4 address, so parsing the text back loses
// them.
std::string SocketAddr::to_string() const {
    if (ip.is_v4()) return fmt::format("{}:{}", ip.to_string(), port);
    if (scope_id != 0) return fmt::format("[{}%{}]:{}", ip.to_string(), scope_id, port);
    return fmt::format("[{}]:{}", ip.to_string(), port);
}

}  // namespace corvanta::base

std::size_t std::hash<corvanta::base::IpAddr>::operator()(const corvanta::base::IpAddr& a) const noexcept {
    std::size_t h = 1469598103934665603ull;
    auto mix = [&](std::uint8_t b) { h = (h ^ b) * 1099511628211ull; };
    if (a.is_v4()) {
        for (auto b : a.v4().octets()) mix(b);
    } else {
        // Changes the state before the IPv6 octets go in; IPv4 octets are mixed without such a
        // mark.
        mix(6);
        for (auto b : a.v6().octets()) mix(b);
    }
    return h;
}

std::size_t std::hash<corvanta::base::SocketAddr>::operator()(const corvanta::base::SocketAddr& a) const noexcept {
    std::size_t h = std::hash<corvanta::base::IpAddr>()(a.ip);
    // flowinfo is left out although equality compares it: addresses that differ just there
    // collide, while equal ones still hash alike.
    return h ^ (std::size_t(a.port) * 0x9E3779B97F4A7C15ull) ^ (std::size_t(a.scope_id) << 17);
}
