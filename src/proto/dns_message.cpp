/*
 * Builds and reads DNS messages as plain byte vectors, for a resolver that sends a query and for a
 * responder that answers one. On the resolver's side the query bytes are kept and handed back with
 * the reply, which is accepted only if it repeats their id and question. On the responder's side a
 * message is sorted by its header, its first question is read, and the reply is made by copying
 * the query and overwriting header fields in place. The functions share no state. The parsers
 * check lengths before reading, while the reply builders rely on a query whose size was already
 * checked.
 */
#include "proto/dns_message.hpp"

#include "base/utf8.hpp"

namespace corvanta::proto {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr int kMaxLabels = 64;
// Response, recursion desired and available, no error.
constexpr std::uint16_t kAnswerFlags = 0x8180;
constexpr std::uint16_t kServerFailureFlags = 0x8182;
constexpr std::uint8_t kNotImplemented = 4;

// The caller must have checked that at + 1 is inside the span. The bytes 0x01 0x2C give 300.
std::uint16_t read_u16(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint16_t(b[at] << 8 | b[at + 1]);
}

// Overwrites two bytes that must already exist; the vector is not grown.
void write_u16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = std::uint8_t(v >> 8);
    b[at + 1] = std::uint8_t(v);
}

// Offset just after the name that starts at `at`, or nothing when the name
// runs past the end or holds more than 64 labels.
std::optional<std::size_t> skip_name(std::span<const std::uint8_t> b, std::size_t at) {
    // The offset grows in each round and pointers are not followed, so the loop ends even on
    // hostile bytes.
    int labels = 0;
    for (;;) {
        if (at >= b.size()) return std::nullopt;
        std::uint8_t len = b[at];
        if (len == 0) return at + 1;
        // The top two bits mark a compression pointer, which takes two bytes and ends the name, so
        // the offset just after it is the answer wherever it points.
        if (len >= 0xC0) {
            if (at + 1 >= b.size()) return std::nullopt;
            return at + 2;
        }
        if (len > 63) return std::nullopt;  // 0x40-0xBF: reserved label types
        if (++labels > kMaxLabels) return std::nullopt;
        // Steps over the length byte and the label. The result may lie past the end, which the
        // check at the top of the loop catches.
        at += 1 + len;
    }
}

char ascii_lower(std::uint8_t c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : char(c); }

// The question section of `reply` at 12 must equal the query's (name, type,
// class); the query's name is uncompressed, so a byte compare (case-folded)
// over its length suffices.
bool question_echoed(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> query) {
    // Everything after the query's header is taken as its question, so the query must hold exactly
    // one question and no further records, as build_dns_query makes it. A query shorter than a
    // header would wrap this subtraction; parse_dns_answer rules that out first.
    const std::size_t qlen = query.size() - kHeaderSize;
    if (reply.size() < kHeaderSize + qlen) return false;
    for (std::size_t i = 0; i < qlen; ++i) {
        // Folding is applied to the length, type and class bytes as well as to the letters. Length
        // bytes are at most 63, below 'A' (65), so folding leaves them alone.
        if (ascii_lower(reply[kHeaderSize + i]) != ascii_lower(query[kHeaderSize + i])) return false;
    }
    return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> build_dns_query(std::string_view name, std::uint16_t id) {
    std::vector<std::uint8_t> q;
    q.reserve(64);
    // The header: the id, flags 0x0100 (recursion desired), one question, and zero for the other
    // three counts.
    q.insert(q.end(), {std::uint8_t(id >> 8), std::uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0});
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = name.find('.', start);
        std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // A trailing dot also fails here: "example.com." leaves an empty label after its last dot.
        if (label.empty() || label.size() > 63) return std::nullopt;
        q.push_back(std::uint8_t(label.size()));
        q.insert(q.end(), label.begin(), label.end());
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // The zero byte that ends the name, then type 1 (A) and class 1 (IN). For "example.com" the
    // question is 13 bytes of name and 4 of type and class, so the whole query has 29 bytes.
    q.insert(q.end(), {0, 0, 1, 0, 1});
    return q;
}

std::optional<DnsAnswer> parse_dns_answer(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> query) {
    if (reply.size() < kHeaderSize || query.size() < kHeaderSize) return std::nullopt;
    if (read_u16(reply, 0) != read_u16(query, 0)) return std::nullopt;  // not our query
    const std::uint8_t flags_hi = reply[2], flags_lo = reply[3];
    if ((flags_hi & 0x80) == 0) return std::nullopt;  // QR: not a response
    if ((flags_lo & 0x0F) != 0) return std::nullopt;  // RCODE: the server failed or refused
    const std::uint16_t qdcount = read_u16(reply, 4);
    const std::uint16_t ancount = read_u16(reply, 6);
    if (qdcount != 1 || ancount == 0) return std::nullopt;
    if (!question_echoed(reply, query)) return std::nullopt;

    // This offset is right only because question_echoed has matched the reply to the query byte
    // for byte up to the query's length.
    std::size_t at = query.size();  // just after the echoed question
    for (std::uint16_t i = 0; i < ancount; ++i) {
        auto after_name = skip_name(reply, at);
        if (!after_name) return std::nullopt;
        at = *after_name;
        // The fixed part of a record after its name is 10 bytes: type 2, class 2, TTL 4, data
        // length 2.
        if (at + 10 > reply.size()) return std::nullopt;
        const std::uint16_t type = read_u16(reply, at);
        const std::uint16_t klass = read_u16(reply, at + 2);
        const std::uint32_t ttl = std::uint32_t(read_u16(reply, at + 4)) << 16 | read_u16(reply, at + 6);
        const std::uint16_t rdlength = read_u16(reply, at + 8);
        // With at = 31 and 4 data bytes the record ends at 45. The check that follows covers the
        // data, so the address bytes can be read without another one.
        const std::size_t end = at + 10 + rdlength;
        if (end > reply.size()) return std::nullopt;
        if (type == 1 && klass == 1 && rdlength == 4) {
            const std::uint8_t* d = reply.data() + at + 10;
            // RFC 2181: a TTL with the top bit set is read as 0.
            return DnsAnswer{base::Ipv4Addr(d[0], d[1], d[2], d[3]), (ttl & 0x80000000u) ? 0 : ttl};
        }
        // A CNAME that precedes the address is passed over here, and the loop goes on to the next
        // record.
        at = end;
    }
    return std::nullopt;
}

std::optional<std::uint8_t> dns_response_code(std::span<const std::uint8_t> reply) {
    if (reply.size() < kHeaderSize) return std::nullopt;
    return std::uint8_t(reply[3] & 0x0F);
}

std::optional<DnsQuestion> read_dns_question(std::span<const std::uint8_t> q) {
    const std::size_t len = q.size();
    if (len < kHeaderSize || read_u16(q, 4) == 0) return std::nullopt;

    DnsQuestion question;
    std::size_t pos = kHeaderSize;
    for (;;) {
        if (pos >= len) return std::nullopt;
        // Held as size_t so that the sum with pos below cannot wrap at 8 bits.
        std::size_t label = q[pos];
        ++pos;
        if (label == 0) break;
        if (pos + label > len) return std::nullopt;
        std::string_view text(reinterpret_cast<const char*>(q.data()) + pos, label);
        if (!base::is_valid_utf8(text)) return std::nullopt;
        // Labels added so far are not empty, so an empty name means this is the first label and no
        // dot is due.
        if (!question.name.empty()) question.name.push_back('.');
        question.name.append(text);
        pos += label;
    }
    // Type and class must both be present, although only the type is kept. For "example.com" pos
    // is 25 here and the question ends at 29.
    if (pos + 4 > len) return std::nullopt;
    question.type = read_u16(q, pos);
    question.end = pos + 4;
    return question;
}

std::optional<DnsMessageKind> dns_message_kind(std::span<const std::uint8_t> message) {
    if (message.size() < kHeaderSize) return std::nullopt;
    // QR is tested before the opcode, so a response with an unusual opcode still counts as a
    // response.
    if (message[2] & 0x80) return DnsMessageKind::response;
    // The opcode is bits 3 to 6 of this byte: 0x28 shifted right by 3 gives 5.
    if ((message[2] >> 3 & 0x0F) != 0) return DnsMessageKind::other_opcode;
    return DnsMessageKind::query;
}

std::vector<std::uint8_t> build_dns_not_implemented(std::span<const std::uint8_t> query) {
    std::vector<std::uint8_t> reply(query.begin(), query.begin() + std::ptrdiff_t(kHeaderSize));
    // QR, then the opcode and RD as asked; RA; RCODE 4.
    reply[2] = std::uint8_t(0x80 | (query[2] & 0x79));
    reply[3] = 0x80 | kNotImplemented;
    // The sections are dropped with the rest of the message, so the four counts must be 0 or a
    // reader would look for records that are not there.
    for (std::size_t at = 4; at < kHeaderSize; at += 2) write_u16(reply, at, 0);
    return reply;
}

// The question and any records after it are copied along with their counts; only the flags and the
// answer count are rewritten. The query must hold a whole header.
std::vector<std::uint8_t> build_dns_empty_answer(std::span<const std::uint8_t> query) {
    std::vector<std::uint8_t> reply(query.begin(), query.end());
    write_u16(reply, 2, kAnswerFlags);
    write_u16(reply, 6, 0);
    return reply;
}

std::vector<std::uint8_t> build_dns_server_failure(std::span<const std::uint8_t> query) {
    std::vector<std::uint8_t> reply = build_dns_empty_answer(query);
    // Replaces the success flags just written; the two values differ only in the response code.
    write_u16(reply, 2, kServerFailureFlags);
    return reply;
}

// The question must come from this same query, since its end offset decides where the copy is cut.
// The reply is then question.end + 16 bytes long.
std::vector<std::uint8_t> build_dns_a_answer(std::span<const std::uint8_t> query, const DnsQuestion& question,
                                             base::Ipv4Addr address, std::uint32_t ttl) {
    std::vector<std::uint8_t> reply(query.begin(), query.begin() + std::ptrdiff_t(question.end));
    write_u16(reply, 2, kAnswerFlags);
    // The query's own counts may announce more questions or records than were copied, so all four
    // are set anew.
    write_u16(reply, 4, 1);   // one question
    write_u16(reply, 6, 1);   // one answer
    write_u16(reply, 8, 0);
    write_u16(reply, 10, 0);
    const auto& a = address.octets();
    const std::uint8_t answer[16] = {
        0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01,  // name at offset 12, type A, class IN
        std::uint8_t(ttl >> 24), std::uint8_t(ttl >> 16), std::uint8_t(ttl >> 8), std::uint8_t(ttl),
        0x00, 0x04, a[0], a[1], a[2], a[3]};
    reply.insert(reply.end(), std::begin(answer), std::end(answer));
    return reply;
}

}  // namespace corvanta::proto
