/*
 * Sorts traffic rows in place, stably, by one strict comparison of two rows.
 */
#include "engine/top_processes.hpp"

#include <algorithm>

namespace corvanta::engine {
namespace {

bool compare_top_processes(const AppTrafficSnapshot& a, const AppTrafficSnapshot& b) {
    if (total_bytes(a) != total_bytes(b)) return total_bytes(a) > total_bytes(b);
    // With equal totals of 500, a row of 7 flows goes before one of 3.
    return a.flow_count > b.flow_count;
}

}  // namespace

void sort_top_processes(std::vector<AppTrafficSnapshot>& rows) {
    std::stable_sort(rows.begin(), rows.end(), compare_top_processes);
}

}  // namespace corvanta::engine
