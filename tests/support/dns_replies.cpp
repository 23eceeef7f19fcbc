/*
 * Builds a DNS reply by patching the header of a copy of the query and appending the answer
 * records in network byte order.
 */
#include "support/dns_replies.hpp"

namespace corvanta::testing {

Bytes make_reply(const Bytes& query, const std::vector<Record>& answers, std::uint8_t rcode) {
    Bytes r = query;
    r[2] |= 0x80;
    r[3] = std::uint8_t(0x80 | rcode);
    r[6] = std::uint8_t(answers.size() >> 8);
    r[7] = std::uint8_t(answers.size());
    for (const auto& a : answers) {
        // 0xC00C is a name pointer to offset 12, just past the fixed header, where the question
        // starts; a ttl of 60 becomes 00 00 00 3C.
        r.insert(r.end(), {0xC0, 0x0C, std::uint8_t(a.type >> 8), std::uint8_t(a.type), std::uint8_t(a.klass >> 8),
                           std::uint8_t(a.klass), std::uint8_t(a.ttl >> 24), std::uint8_t(a.ttl >> 16),
                           std::uint8_t(a.ttl >> 8), std::uint8_t(a.ttl), std::uint8_t(a.data.size() >> 8),
                           std::uint8_t(a.data.size())});
        r.insert(r.end(), a.data.begin(), a.data.end());
    }
    return r;
}

}  // namespace corvanta::testing
