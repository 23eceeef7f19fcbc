// The control API frames requests from any local client: whatever bytes
// arrive, split into reads of whatever sizes, framing must stay within them,
// stop wanting more for the head at its cap and for the body at the route's
// limit, and give a body no longer than what came nor than the limit (each
// ill-formed byte may become a three-byte U+FFFD).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text_lines.hpp"
#include "control/server/http_framing.hpp"
#include "control/server/request_origin_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanta::control;
    if (size < 2) return 0;
    // The first byte chooses the size of the reads the bytes arrive in, the
    // second the most body the route takes.
    const std::size_t piece = 1 + data[0] % 64;
    const std::uint64_t limits[] = {0, 1, 16, 1024, 65536};
    const std::uint64_t limit = limits[data[1] % std::size(limits)];
    std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    RequestBuffer buffer;
    auto read_while = [&](auto wanted) {
        while (!rest.empty() && wanted()) {
            const auto n = std::min(piece, rest.size());
            buffer.append(rest.substr(0, n));
            rest.remove_prefix(n);
        }
    };
    read_while([&] { return buffer.head_wanted(); });
    if (!buffer.header_end() && buffer.bytes().size() >= kHeadCap + piece) std::abort();
    read_while([&] { return buffer.body_wanted(limit); });
    if (buffer.header_end() && *buffer.header_end() > buffer.bytes().size()) std::abort();
    if (buffer.header_end() && buffer.bytes().size() >= *buffer.header_end() + limit + piece) std::abort();
    const auto request = frame_request(buffer, limit);
    if (!request) return 0;
    if (request->body.size() > 3 * buffer.bytes().size() || request->body.size() > 3 * limit) std::abort();
    (void)header_values(request->head, "host");
    for (auto line : corvanta::base::split_lines(request->head)) (void)content_length_value(line);
    (void)request_from_own_site(request->head, 9090);
    return 0;
}
