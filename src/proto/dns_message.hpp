// The DNS wire format, both ends of it: the A query that the direct resolver
// sends and the reading of its answer, and the reading of a query that
// reaches the fake-IP responder and the building of its reply. Offsets count
// from the start of the message; 16-bit fields are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.hpp"

namespace corvanta::proto {

inline constexpr std::uint16_t kDnsTypeA = 1;

// ---- The resolver's side: one query out, its answer in.

// One A query (class IN, recursion desired) for `name` with query id `id`.
// Nothing when a label of the name is empty or longer than 63 bytes (so the
// empty name and names with ".." give nothing).
std::optional<std::vector<std::uint8_t>> build_dns_query(std::string_view name, std::uint16_t id);

struct DnsAnswer {
    base::Ipv4Addr address;
    std::uint32_t ttl = 0;  // seconds, of the A record taken
};

// The first A record (class IN, 4 data bytes) of `reply`, provided the reply
// answers `query`: same id, QR set, response code 0, and its single question
// is the query's question (names compared without regard to ASCII case).
// Nothing for a truncated, malformed or unrelated reply. CNAME and other
// records are skipped by their length; compression pointers are skipped, not
// followed.
std::optional<DnsAnswer> parse_dns_answer(std::span<const std::uint8_t> reply,
                                          std::span<const std::uint8_t> query);

// The response code of a reply (the low four bits of its flags): 0 no
// error, 2 SERVFAIL, 3 NXDOMAIN, 5 REFUSED, ... Nothing when the reply is
// shorter than its header.
std::optional<std::uint8_t> dns_response_code(std::span<const std::uint8_t> reply);

// ---- The responder's side: a query in, its reply out.

// What a message is by its header: a query (QR clear, opcode 0, QUERY), a
// response (QR set, whatever its opcode), or a query of another opcode
// (IQUERY, STATUS, NOTIFY, UPDATE, ...). Nothing when the message is
// shorter than its header.
enum class DnsMessageKind { query, response, other_opcode };
std::optional<DnsMessageKind> dns_message_kind(std::span<const std::uint8_t> message);

// The reply "not implemented" (response code 4, NOTIMP) to a message of an
// opcode the responder does not serve: the message's header alone, with QR
// set, its identifier, opcode and recursion-desired bit kept, recursion
// available, and every count 0 (the rest of such a message need not even
// read as a question). The message must hold a whole header.
std::vector<std::uint8_t> build_dns_not_implemented(std::span<const std::uint8_t> query);

// The first question of a query.
struct DnsQuestion {
    std::string name;        // the labels joined by dots, as sent (case kept); "" for the root
    std::uint16_t type = 0;  // QTYPE
    std::size_t end = 0;     // offset just after the question (name, type and class)
};

// The first question of `query`. Nothing when the message is shorter than its
// 12-byte header, says it holds no question, or its first name runs past the
// end (every length byte is read as a plain length: a query does not
// compress its question, so a pointer makes the name run past the end), has
// a label that is not valid UTF-8, or is not followed by 4 bytes of type and
// class.
std::optional<DnsQuestion> read_dns_question(std::span<const std::uint8_t> query);

// The reply that holds no record: the query as it is, with the flags of a
// successful answer (0x8180: response, recursion desired and available) and
// an answer count of 0.
std::vector<std::uint8_t> build_dns_empty_answer(std::span<const std::uint8_t> query);

// The same with response code 2 (server failure): the query could not be
// answered now, and the client may ask again.
std::vector<std::uint8_t> build_dns_server_failure(std::span<const std::uint8_t> query);

// The reply with one A record for `question` (read from `query`): the header
// with flags 0x8180, one question and one answer, the question itself, then
// the record (name as a pointer to offset 12, class IN, `ttl`, `address`).
// Records that followed the question in the query (an EDNS OPT record, say)
// are left out: they would stand before the answer and be read as it.
std::vector<std::uint8_t> build_dns_a_answer(std::span<const std::uint8_t> query, const DnsQuestion& question,
                                             base::Ipv4Addr address, std::uint32_t ttl);

}  // namespace corvanta::proto
