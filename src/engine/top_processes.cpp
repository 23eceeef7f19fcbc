#include "engine/top_processes.hpp"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace corvanta::engine {
namespace {

std::uint64_t member_count(const nlohmann::json& row, const char* key) {
    if (!row.is_object()) return 0;
    auto it = row.find(key);
    if (it == row.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    return 0;
}

}  // namespace

bool compare_top_processes(const nlohmann::json& a, const nlohmann::json& b) {
    const auto a_total = member_count(a, "total_bytes");
    const auto b_total = member_count(b, "total_bytes");
    if (a_total != b_total) return a_total > b_total;
    return member_count(a, "connections") > member_count(b, "connections");
}

void sort_top_processes(std::vector<nlohmann::json>& rows) {
    std::stable_sort(rows.begin(), rows.end(), compare_top_processes);
}

}  // namespace corvanta::engine
