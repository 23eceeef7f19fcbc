// The order of the top-process rows of the traffic statistics: JSON objects
// built by the control API, largest traffic first.
#pragma once

#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvanta::engine {

// True when row `a` goes before row `b`: the larger "total_bytes" first,
// then the larger "connections". A member that is missing or not a
// non-negative integer, or a row that is not an object, counts as 0.
bool compare_top_processes(const nlohmann::json& a, const nlohmann::json& b);

// Stable sort by compare_top_processes: rows equal in both keep their order.
void sort_top_processes(std::vector<nlohmann::json>& rows);

}  // namespace corvanta::engine
