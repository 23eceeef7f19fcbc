// The A query that the direct resolver sends and the reading of its answer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/ip_addr.hpp"

namespace corvanta::proto {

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

}  // namespace corvanta::proto
