/*
 * Turns an agent's two reports into JSON text and back, and formats byte counts for people. The
 * to_json methods spell the keys out, while from_json hands the text to the generic reader, so the
 * keys here must stay equal to those in the header's json_record descriptions.
 */
#include "proto/agent_report.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace corvanta::proto {

// Both bodies are built as generic objects, whose members come out sorted by
// key; hubs read members in any order.
std::string AgentRegisterPayload::to_json() const {
    nlohmann::json body = {{"node_id", node_id}, {"hostname", hostname}, {"os", os}, {"ip", ip}, {"port", port}};
    return base::json::dump(body);
}

base::Result<AgentRegisterPayload> AgentRegisterPayload::from_json(std::string_view body) {
    return base::json::read<AgentRegisterPayload>(body);
}

std::string AgentHeartbeatPayload::to_json() const {
    nlohmann::json body = {{"node_id", node_id},
                           {"active_connections", active_connections},
                           {"total_connections", total_connections},
                           {"bytes_rx", bytes_rx},
                           {"bytes_tx", bytes_tx},
                           {"latency_ms", latency_ms},
                           {"speed_rx_human", speed_rx_human},
                           {"speed_tx_human", speed_tx_human}};
    return base::json::dump(body);
}

base::Result<AgentHeartbeatPayload> AgentHeartbeatPayload::from_json(std::string_view body) {
    return base::json::read<AgentHeartbeatPayload>(body);
}

std::string human_bytes(std::uint64_t n) {
    constexpr double kKb = 1024.0;
    constexpr double kMb = 1024.0 * 1024.0;
    constexpr double kGb = 1024.0 * 1024.0 * 1024.0;
    // Only the division uses the double; the unit is chosen on the exact integer, so 1048575 still
    // counts as KB and prints as "1024.0 KB".
    const auto v = static_cast<double>(n);
    if (n < 1024) return fmt::format("{} B", n);
    if (n < 1048576) return fmt::format("{:.1f} KB", v / kKb);
    if (n < 1073741824) return fmt::format("{:.2f} MB", v / kMb);
    // There is no unit above GB: 2^40 bytes give "1024.00 GB".
    return fmt::format("{:.2f} GB", v / kGb);
}

}  // namespace corvanta::proto
