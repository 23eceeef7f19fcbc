// The adapter's DNS responder reads queries that any application on the
// computer can send: any bytes must be read without going outside the
// datagram, and the replies built from what was read must stay within it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "proto/dns_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanta::proto;
    const std::span<const std::uint8_t> query(data, size);
    const auto question = read_dns_question(query);
    if (!question) return 0;
    if (question->end > size || question->end < 12 + 5) std::abort();
    const auto empty = build_dns_empty_answer(query);
    if (empty.size() != size) std::abort();
    const auto answer = build_dns_a_answer(query, *question, corvanta::base::Ipv4Addr(198, 18, 0, 1), 1);
    // Header and question, then a 16-byte record.
    if (answer.size() != question->end + 16) std::abort();
    return 0;
}
