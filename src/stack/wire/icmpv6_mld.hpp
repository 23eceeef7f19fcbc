// Multicast Listener Discovery version 2 (RFC 3810), carried in ICMPv6 types
// 130 (query) and 143 (report). Reached through Icmpv6Repr's parser and
// writer; source lists and address records stay raw octets of the packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "stack/wire/error.hpp"
#include "stack/wire/ip_address.hpp"

namespace brindle {

// MLDv2 multicast address record types; other values are kept as numbers.
enum class MldRecordType : std::uint8_t {
    ModeIsInclude = 1,
    ModeIsExclude = 2,
    ChangeToInclude = 3,
    ChangeToExclude = 4,
    AllowNewSources = 5,
    BlockOldSources = 6,
};

// One address record of a report the stack writes itself (never parsed).
// Only the 20-octet fixed part is written: no source addresses and no
// auxiliary data follow it, whatever the counts say.
struct MldRecordRepr {
    MldRecordType record_type = MldRecordType::ModeIsInclude;
    std::uint8_t aux_data_len = 0;
    std::uint16_t num_srcs = 0;
    Ipv6Address mcast_addr;  // must be multicast (else StackPanic when written)

    static constexpr std::size_t wire_len = 20;
    bool operator==(const MldRecordRepr&) const = default;
};

class MldRepr {
public:
    // Multicast listener query (type 130, at least 28 octets).
    struct Query {
        std::uint16_t max_resp_code = 0;
        Ipv6Address mcast_addr;
        bool s_flag = false;
        std::uint8_t qrv = 0;  // 0-7; above 7 is a caller error when written
        std::uint8_t qqic = 0;
        std::uint16_t num_srcs = 0;
        std::span<const std::uint8_t> data;  // the source list, not parsed
    };
    // Multicast listener report (type 143) with its records as raw octets.
    struct Report {
        std::uint16_t nr_mcast_addr_rcrds = 0;
        std::span<const std::uint8_t> data;  // the records, not parsed
    };
    // A report written from records (only written, never produced by parse).
    struct ReportRecords {
        std::span<const MldRecordRepr> records;
    };
    using Message = std::variant<Query, Report, ReportRecords>;

    MldRepr(Query m) : msg_(m) {}
    MldRepr(Report m) : msg_(m) {}
    MldRepr(ReportRecords m) : msg_(m) {}

    const Message& message() const { return msg_; }
    template <class M>
    const M* get() const { return std::get_if<M>(&msg_); }

    // Octets of the whole ICMPv6 message: 28 + source list for a query,
    // 8 + record octets for a raw report, 8 + 20 per record for a report
    // written from records.
    std::size_t buffer_len() const;

    friend bool operator==(const MldRepr& a, const MldRepr& b);

private:
    Message msg_;
};

// The MLD part of the ICMPv6 parser and writer; Icmpv6Repr calls them with
// the whole message (type and code already handled there).
namespace mld_wire {

// A query (`is_query`) or a report: refuses a query shorter than 28 octets.
WireResult<MldRepr> parse(bool is_query, std::span<const std::uint8_t> message);

// Writes octets 4 onwards of the message (the caller writes type, code and
// checksum). `message` holds buffer_len() octets.
void emit(const MldRepr& repr, std::span<std::uint8_t> message);

}  // namespace mld_wire
}  // namespace brindle
