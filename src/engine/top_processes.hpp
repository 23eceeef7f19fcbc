// The order of the top-process rows of the traffic statistics: largest
// traffic first.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/connection_tracker.hpp"

namespace corvanta::engine {

// Download and upload together.
inline std::uint64_t total_bytes(const AppTrafficSnapshot& app) { return app.download_bytes + app.upload_bytes; }

// The larger total first, then the more connections; rows equal in both keep
// their order.
void sort_top_processes(std::vector<AppTrafficSnapshot>& rows);

}  // namespace corvanta::engine
