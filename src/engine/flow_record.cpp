/*
 * Ranks connections by small keys and writes finished records as JSON; the ranking yields
 * positions into the caller's key vector, which itself stays unsorted.
 */
#include "engine/flow_record.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "base/json_text.hpp"

namespace corvanta::engine {

FlowOrderKey order_key(std::string_view outbound, std::uint64_t upload_bytes, std::uint64_t download_bytes) {
    return FlowOrderKey{outbound == "direct", upload_bytes, download_bytes};
}

bool listed_before(const FlowOrderKey& a, const FlowOrderKey& b) {
    if (a.direct != b.direct) return !a.direct;
    // The byte sum as (carry, low 64 bits), so that huge counters compare
    // without wrapping.
    auto bytes = [](const FlowOrderKey& k) {
        const std::uint64_t low = k.upload_bytes + k.download_bytes;
        // The sum wraps at most once, and then the low part is below either addend: 2^64-1 plus 2
        // gives (true, 1), which ranks above every sum without a carry.
        return std::pair{low < k.upload_bytes, low};
    };
    // Strictly greater, so equal keys give false both ways, as std::stable_sort requires.
    return bytes(a) > bytes(b);
}

std::vector<std::size_t> list_order(const std::vector<FlowOrderKey>& keys, std::size_t limit) {
    std::vector<std::size_t> order(keys.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&keys](std::size_t a, std::size_t b) { return listed_before(keys[a], keys[b]); });
    // Only ever shrinks: resizing up to a larger limit would append zeros, listing position 0
    // again.
    if (order.size() > limit) order.resize(limit);
    return order;
}

std::string flow_records_json(const std::vector<FlowRecord>& records) { return base::json::text(records); }

}  // namespace corvanta::engine
