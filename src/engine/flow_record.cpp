#include "engine/flow_record.hpp"

#include <algorithm>
#include <utility>

#include "base/json_text.hpp"

namespace corvanta::engine {

bool compare_flow_records(const FlowRecord& a, const FlowRecord& b) {
    const bool a_direct = a.outbound == "direct";
    const bool b_direct = b.outbound == "direct";
    if (a_direct != b_direct) return !a_direct;
    // The byte sum as (carry, low 64 bits), so that huge counters compare
    // without wrapping.
    auto bytes = [](const FlowRecord& r) {
        const std::uint64_t low = r.upload_bytes + r.download_bytes;
        return std::pair{low < r.upload_bytes, low};
    };
    const auto a_bytes = bytes(a);
    const auto b_bytes = bytes(b);
    return a_bytes > b_bytes;
}

void sort_flow_records(std::vector<FlowRecord>& records) {
    std::stable_sort(records.begin(), records.end(), compare_flow_records);
}

std::string flow_records_json(const std::vector<FlowRecord>& records) { return base::json::text(records); }

}  // namespace corvanta::engine
