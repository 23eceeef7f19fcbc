// The direct resolver reads answers that arrive over UDP from the network:
// any bytes must be handled without reading outside the datagram.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "proto/dns_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using corvanta::proto::build_dns_query;
    using corvanta::proto::parse_dns_answer;
    static const std::vector<std::uint8_t> query = *build_dns_query("example.com", 0x1234);

    // As received: mostly rejected by the header checks.
    std::vector<std::uint8_t> reply(data, data + size);
    (void)parse_dns_answer(reply, query);

    // With our header and question in front, so the answer records are read.
    if (size >= 12) {
        std::vector<std::uint8_t> shaped = query;
        shaped[2] = 0x81;
        shaped[3] = 0x80;
        shaped[6] = data[0];
        shaped[7] = data[1];
        shaped.insert(shaped.end(), data + 2, data + size);
        (void)parse_dns_answer(shaped, query);
    }
    return 0;
}
