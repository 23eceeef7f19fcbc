/*
 * Cuts the table text into lines and each line into blank-separated fields, taken left to right
 * from one shrinking view, so the order of the next_field calls is the column layout. A field that
 * fails its check drops only its own row. Rows keep the address family they were printed in;
 * turning mapped IPv6 pairs into IPv4 is a separate step on a finished row.
 */
#include "sniffer/proc_net_tcp.hpp"

#include <array>
#include <charconv>
#include <cstring>

namespace corvanta::sniffer {

TcpState tcp_state_from_linux(unsigned code) {
    switch (code) {
        case 0x01: return TcpState::Established;
        case 0x02: return TcpState::SynSent;
        case 0x03: return TcpState::SynReceived;
        case 0x04: return TcpState::FinWait1;
        case 0x05: return TcpState::FinWait2;
        case 0x06: return TcpState::TimeWait;
        case 0x07: return TcpState::Closed;
        case 0x08: return TcpState::CloseWait;
        case 0x09: return TcpState::LastAck;
        case 0x0A: return TcpState::Listen;
        case 0x0B: return TcpState::Closing;
        case 0x0C: return TcpState::NewSynReceived;
        // An unlisted code does not reject the row; it is kept with the state Unknown.
        default: return TcpState::Unknown;
    }
}

namespace {

// Splits off the next blank-separated field.
std::string_view next_field(std::string_view& rest) {
    std::size_t b = rest.find_first_not_of(" \t");
    if (b == std::string_view::npos) {
        // A line that ends early yields empty fields, which both parse_endpoint and parse_number
        // refuse, so truncated rows need no check of their own.
        rest = {};
        return {};
    }
    rest.remove_prefix(b);
    std::size_t e = rest.find_first_of(" \t");
    std::string_view f = rest.substr(0, e);
    // substr accepts npos as a length, but remove_prefix must not go past the end, so the last
    // field is handled apart.
    rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
    return f;
}

template <class T>
bool parse_number(std::string_view s, T& out, int base) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    // Trailing characters fail the pointer test and a value too large for T sets ec, so "12x" and
    // an overflowing number are both refused.
    return ec == std::errc() && p == s.data() + s.size();
}

bool is_hex(std::string_view s) {
    // An empty view passes as well, so callers also check the length.
    return s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// "0100007F:1F90" or the 32-digit IPv6 form with its port.
std::optional<base::SocketAddr> parse_endpoint(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto addr = text.substr(0, colon);
    const auto port_text = text.substr(colon + 1);
    std::uint16_t port = 0;
    if (port_text.size() != 4 || !is_hex(port_text) || !parse_number(port_text, port, 16)) return std::nullopt;
    if ((addr.size() != 8 && addr.size() != 32) || !is_hex(addr)) return std::nullopt;

    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t w = 0; w < addr.size() / 8; ++w) {
        std::uint32_t word = 0;
        if (!parse_number(addr.substr(w * 8, 8), word, 16)) return std::nullopt;
        // Copying the word as it lies in memory restores the address bytes: on a little-endian
        // host 0100007F gives 127, 0, 0, 1.
        std::memcpy(bytes.data() + w * 4, &word, 4);
    }
    if (addr.size() == 8) return base::SocketAddr(base::Ipv4Addr(bytes[0], bytes[1], bytes[2], bytes[3]), port);
    return base::SocketAddr(base::Ipv6Addr(bytes), port);
}

std::optional<ProcNetTcpRow> parse_row(std::string_view line) {
    std::string_view rest = line;
    const auto slot = next_field(rest);
    // The heading line is dropped here, because its first field does not end in a colon.
    if (slot.size() < 2 || slot.back() != ':') return std::nullopt;
    unsigned slot_number = 0;
    if (!parse_number(slot.substr(0, slot.size() - 1), slot_number, 10)) return std::nullopt;

    ProcNetTcpRow row;
    auto local = parse_endpoint(next_field(rest));
    auto remote = parse_endpoint(next_field(rest));
    if (!local || !remote || local->ip.is_v4() != remote->ip.is_v4()) return std::nullopt;
    row.local = *local;
    row.remote = *remote;

    unsigned state = 0;
    const auto st = next_field(rest);
    if (st.size() != 2 || !parse_number(st, state, 16)) return std::nullopt;
    row.state = tcp_state_from_linux(state);

    next_field(rest);  // tx_queue:rx_queue
    next_field(rest);  // tr:tm->when
    next_field(rest);  // retrnsmt
    if (!parse_number(next_field(rest), row.uid, 10)) return std::nullopt;
    next_field(rest);  // timeout
    if (!parse_number(next_field(rest), row.inode, 10)) return std::nullopt;
    return row;
}

}  // namespace

std::vector<ProcNetTcpRow> parse_proc_net_tcp(std::string_view text) {
    std::vector<ProcNetTcpRow> rows;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const auto line = text.substr(0, nl);
        // A last line without a newline consumes all that is left, which ends the loop.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (auto row = parse_row(line)) rows.push_back(*row);
    }
    return rows;
}

std::optional<Ipv4Endpoints> ipv4_endpoints(const ProcNetTcpRow& row) {
    if (row.local.ip.is_v4() && row.remote.ip.is_v4()) return Ipv4Endpoints{row.local, row.remote};
    // Past this point both ends are IPv6, which the v6() calls below rely on.
    if (!row.local.ip.is_v6() || !row.remote.ip.is_v6()) return std::nullopt;
    const auto local = row.local.ip.v6().to_ipv4_mapped();
    if (!local) return std::nullopt;
    // Keeps its default value when the remote end is unspecified, as it is for a listening socket.
    base::Ipv4Addr remote;
    if (auto mapped = row.remote.ip.v6().to_ipv4_mapped()) {
        remote = *mapped;
    } else if (!row.remote.ip.v6().is_unspecified()) {
        return std::nullopt;
    }
    return Ipv4Endpoints{base::SocketAddr(*local, row.local.port), base::SocketAddr(remote, row.remote.port)};
}

}  // namespace corvanta::sniffer
