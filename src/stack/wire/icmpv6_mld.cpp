/*
 * Converts multicast listener messages between ICMPv6 octets and MldRepr, which holds one of three
 * alternatives. parse yields a Query or a Report whose data is a view into the packet, so the
 * packet must outlive the result. emit writes any of the three from octet 4 onwards, into a buffer
 * sized with buffer_len. ReportRecords goes one way only: once written, parse reads it back as a
 * raw Report.
 */
#include "stack/wire/icmpv6_mld.hpp"

#include <algorithm>

#include "stack/panic.hpp"
#include "stack/wire/bytes.hpp"

namespace brindle {

namespace {

constexpr std::size_t kQueryLen = 28;
constexpr std::size_t kReportLen = 8;

// The four-iterator std::equal also compares lengths, so spans of different size are unequal and
// neither is read past its end.
bool same_octets(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Copies the shorter of the two lengths: 12 octets into 8 of room writes 8 and drops the rest
// silently, while spare room keeps its old contents.
void copy_into(std::span<const std::uint8_t> from, std::span<std::uint8_t> to) {
    std::copy_n(from.begin(), std::min(from.size(), to.size()), to.begin());
}

}  // namespace

std::size_t MldRepr::buffer_len() const {
    if (const auto* q = get<Query>()) return kQueryLen + q->data.size();
    if (const auto* r = get<Report>()) return kReportLen + r->data.size();
    // The fixed part plus every record: the writer fills all of it, so the
    // size that callers allocate from must include it.
    return kReportLen + get<ReportRecords>()->records.size() * MldRecordRepr::wire_len;
}

bool operator==(const MldRepr& a, const MldRepr& b) {
    // Equal indexes guarantee that each lookup in b below is non-null when the one in a succeeds.
    // A Report and a ReportRecords differ even if they would be written as the same octets.
    if (a.msg_.index() != b.msg_.index()) return false;
    if (const auto* x = a.get<MldRepr::Query>()) {
        const auto* y = b.get<MldRepr::Query>();
        return x->max_resp_code == y->max_resp_code && x->mcast_addr == y->mcast_addr && x->s_flag == y->s_flag &&
               x->qrv == y->qrv && x->qqic == y->qqic && x->num_srcs == y->num_srcs && same_octets(x->data, y->data);
    }
    if (const auto* x = a.get<MldRepr::Report>()) {
        const auto* y = b.get<MldRepr::Report>();
        return x->nr_mcast_addr_rcrds == y->nr_mcast_addr_rcrds && same_octets(x->data, y->data);
    }
    const auto& x = a.get<MldRepr::ReportRecords>()->records;
    const auto& y = b.get<MldRepr::ReportRecords>()->records;
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

namespace mld_wire {

WireResult<MldRepr> parse(bool is_query, std::span<const std::uint8_t> message) {
    using namespace wire_bytes;
    if (is_query) {
        // Must precede the reads below, since octets 24 and 25 are indexed directly and subspan
        // needs an offset within the message.
        if (message.size() < kQueryLen) return WireError{};
        MldRepr::Query q;
        q.max_resp_code = read_u16(message, 4);
        q.mcast_addr = Ipv6Address::from_bytes(message.subspan(8, 16));
        // Bit 3 is s_flag and the low three bits are qrv: 0x0A gives true and 2. The upper four
        // bits are dropped, so emit writes them as zero.
        q.s_flag = (message[24] & 0x08) != 0;
        q.qrv = message[24] & 0x07;
        q.qqic = message[25];
        q.num_srcs = read_u16(message, 26);
        q.data = message.subspan(kQueryLen);
        return MldRepr(q);
    }
    if (message.size() < kReportLen) return WireError{};
    MldRepr::Report r;
    r.nr_mcast_addr_rcrds = read_u16(message, 6);
    r.data = message.subspan(kReportLen);
    return MldRepr(r);
}

void emit(const MldRepr& repr, std::span<std::uint8_t> message) {
    using namespace wire_bytes;
    // Source lists and raw records are copied as far as the buffer holds
    // them; the fixed part and written records must fit.
    const std::size_t required = repr.get<MldRepr::Query>() ? kQueryLen
                                 : repr.get<MldRepr::Report>() ? kReportLen
                                                               : repr.buffer_len();
    // The record loop below indexes message directly and relies on this check: three records need
    // 8 + 3 * 20 = 68 octets.
    if (message.size() < required) panic("MLD message written into a buffer shorter than its fixed part");
    if (const auto* q = repr.get<MldRepr::Query>()) {
        // qrv shares octet 24 with s_flag, so a value of 8 would set the flag's bit.
        if (q->qrv >= 8) panic("assertion failed: value < 8");
        write_u16(message, 4, q->max_resp_code);
        write_u16(message, 6, 0);
        std::copy(q->mcast_addr.octets().begin(), q->mcast_addr.octets().end(), message.begin() + 8);
        message[24] = std::uint8_t((q->s_flag ? 0x08 : 0) | q->qrv);
        message[25] = q->qqic;
        write_u16(message, 26, q->num_srcs);
        copy_into(q->data, message.subspan(kQueryLen));
        return;
    }
    if (const auto* r = repr.get<MldRepr::Report>()) {
        write_u16(message, 4, 0);
        write_u16(message, 6, r->nr_mcast_addr_rcrds);
        copy_into(r->data, message.subspan(kReportLen));
        return;
    }
    const auto records = repr.get<MldRepr::ReportRecords>()->records;
    write_u16(message, 4, 0);
    write_u16(message, 6, std::uint16_t(records.size()));
    // Start of the current record: 8, then 28, then 48. Within a record the type is at offset 0,
    // the auxiliary length at 1, the source count at 2 and the address at 4 to 19.
    std::size_t at = kReportLen;
    for (const MldRecordRepr& rec : records) {
        if (!rec.mcast_addr.is_multicast()) panic("assertion failed: addr.is_multicast()");
        message[at] = std::uint8_t(rec.record_type);
        message[at + 1] = rec.aux_data_len;
        write_u16(message, at + 2, rec.num_srcs);
        std::copy(rec.mcast_addr.octets().begin(), rec.mcast_addr.octets().end(), message.begin() + static_cast<std::ptrdiff_t>(at) + 4);
        at += MldRecordRepr::wire_len;
    }
}

}  // namespace mld_wire
}  // namespace brindle
