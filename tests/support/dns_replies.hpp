// DNS replies built by hand, for the tests of the DNS reader and of the
// resolver that uses it.
#pragma once

#include <cstdint>
#include <vector>

#include "base/ip_addr.hpp"

namespace corvanta::testing {

using Bytes = std::vector<std::uint8_t>;

struct Record {
    std::uint16_t type = 1;
    std::uint16_t klass = 1;
    std::uint32_t ttl = 60;
    Bytes data;
};
inline Record a_record(base::Ipv4Addr a, std::uint32_t ttl = 60) {
    return Record{1, 1, ttl, Bytes(a.octets().begin(), a.octets().end())};
}
inline Record cname_record() { return Record{5, 1, 60, {3, 'w', 'w', 'w', 0xC0, 0x0C}}; }

// The reply to `query`: its header and question, QR and RA set, `rcode`, and
// the records, each named by a pointer to the question.
Bytes make_reply(const Bytes& query, const std::vector<Record>& answers, std::uint8_t rcode = 0);

}  // namespace corvanta::testing
