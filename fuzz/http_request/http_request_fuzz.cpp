// The control API frames requests from any local client: whatever bytes
// arrive, split into reads of whatever sizes, framing must stay within them,
// stop wanting more at its cap, and give a body no longer than what came
// (each ill-formed byte may become a three-byte U+FFFD).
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
    if (size == 0) return 0;
    // The first byte chooses the size of the reads the bytes arrive in.
    const std::size_t piece = 1 + data[0] % 64;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    RequestBuffer buffer;
    while (!rest.empty() && buffer.wants_more()) {
        const auto n = std::min(piece, rest.size());
        buffer.append(rest.substr(0, n));
        rest.remove_prefix(n);
    }
    if (buffer.header_end() && *buffer.header_end() > buffer.bytes().size()) std::abort();
    const auto request = frame_request(buffer);
    if (!request) return 0;
    if (request->body.size() > 3 * buffer.bytes().size()) std::abort();
    (void)header_values(request->head, "host");
    for (auto line : corvanta::base::split_lines(request->head)) (void)content_length_value(line);
    (void)request_from_own_site(request->head, 9090);
    return 0;
}
