/*
 * Turns the raw bytes of the system's TCP and UDP owner tables into rows, and fetches those bytes
 * through a caller's function. The fetch yields a buffer whose first word is the row count; both
 * decoders hand it to one bounded row reader and differ only in row size and field offsets. A
 * failed fetch gives an empty buffer, which decodes to no rows.
 */
#include "sniffer/tcp_owner_table.hpp"

namespace corvanta::sniffer {

TcpState tcp_state_from_mib(std::uint32_t code) {
    switch (code) {
        case 1: return TcpState::Closed;
        case 2: return TcpState::Listen;
        case 3: return TcpState::SynSent;
        case 4: return TcpState::SynReceived;
        case 5: return TcpState::Established;
        case 6: return TcpState::FinWait1;
        case 7: return TcpState::FinWait2;
        case 8: return TcpState::CloseWait;
        case 9: return TcpState::Closing;
        case 10: return TcpState::LastAck;
        case 11: return TcpState::TimeWait;
        case 12: return TcpState::DeleteTcb;
        default: return TcpState::Unknown;
    }
}

namespace {

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The port is read high byte first, so the bytes 0x01 0xBB give 443.
base::SocketAddr endpoint(const std::uint8_t* addr, const std::uint8_t* port) {
    return base::SocketAddr(base::Ipv4Addr(addr[0], addr[1], addr[2], addr[3]),
                            static_cast<std::uint16_t>(port[0] << 8 | port[1]));
}

// The rows of `row_size` bytes that follow a table's count, each read by
// `read`: as many as both the count and the buffer allow.
template <class Read>
auto decode_rows(std::span<const std::uint8_t> buffer, std::size_t row_size, Read read) {
    std::vector<decltype(read(buffer.data()))> rows;
    if (buffer.size() < 4) return rows;
    const std::size_t count = le32(buffer.data());
    // A partial last row is dropped: 62 bytes leave 58 after the count, which hold two 24-byte
    // rows, so a count of 5 still reads two.
    const std::size_t fits = (buffer.size() - 4) / row_size;
    const std::size_t n = count < fits ? count : fits;
    rows.reserve(n);
    for (std::size_t i = 0; i < n; ++i) rows.push_back(read(buffer.data() + 4 + i * row_size));
    return rows;
}

}  // namespace

std::vector<TcpRow> decode_tcp_owner_table(std::span<const std::uint8_t> buffer) {
    return decode_rows(buffer, 24, [](const std::uint8_t* r) {
        TcpRow row;
        row.state = tcp_state_from_mib(le32(r));
        row.local = endpoint(r + 4, r + 8);
        row.remote = endpoint(r + 12, r + 16);
        row.pid = le32(r + 20);
        return row;
    });
}

std::vector<UdpBinding> decode_udp_owner_table(std::span<const std::uint8_t> buffer) {
    return decode_rows(buffer, 12, [](const std::uint8_t* r) {
        UdpBinding row;
        row.local = endpoint(r, r + 4);
        row.owner = le32(r + 8);
        return row;
    });
}

std::vector<std::uint8_t> fetch_growing_table(const TableCall& call, int max_fills) {
    std::uint32_t size = 0;
    // The probe's status is ignored because only the size matters; a size left at 0 skips the loop
    // and gives the empty result.
    call(nullptr, size);
    for (int fill = 0; fill < max_fills && size != 0; ++fill) {
        std::vector<std::uint8_t> buffer(size);
        // The call overwrites `size`, so the allocated length is kept to tell whether the table
        // grew.
        const std::uint32_t allocated = size;
        const std::uint32_t status = call(buffer.data(), size);
        // The buffer may be longer than the table now is; the decoders go by its row count.
        if (status == kWinNoError) return buffer;
        // Only a table that outgrew the buffer is worth another try.
        if (status != kWinInsufficientBuffer || size <= allocated) break;
    }
    return {};
}

}  // namespace corvanta::sniffer
