// The node-health settings and their file "failover_settings.json" (the
// control API keeps it beside the configuration file). Reading never fails outwards: whatever is missing or
// does not read gives the whole default record. A save that cannot be
// written says so; the caller carries on with the new settings and reports
// that they will not outlive the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json_record.hpp"
#include "base/result.hpp"

namespace corvanta::health {

inline constexpr const char* kFailoverSettingsFile = "failover_settings.json";
inline constexpr const char* kStrategyLowestLatency = "lowest_latency";

struct FailoverSettings {
    bool enabled = true;                    // switch to a backup when the primary is offline
    bool auto_ping = true;                  // the periodic check runs probe passes
    std::uint64_t check_interval_secs = 15; // kept and shown; the check period is fixed
    std::string strategy = kStrategyLowestLatency;  // anything else: list order
    std::uint64_t timeout_ms = 2000;        // kept and shown; probe limits are fixed
    bool operator==(const FailoverSettings&) const = default;
};

constexpr auto json_record(base::json::Tag<FailoverSettings>) {
    namespace j = base::json;
    return j::record<FailoverSettings>("struct FailoverSettings",
                                       j::field<&FailoverSettings::enabled>("enabled"),
                                       j::field<&FailoverSettings::auto_ping>("auto_ping"),
                                       j::field<&FailoverSettings::check_interval_secs>("check_interval_secs"),
                                       j::field<&FailoverSettings::strategy>("strategy"),
                                       j::field<&FailoverSettings::timeout_ms>("timeout_ms"));
}

// A complete record from JSON text: an object with all five keys (others
// skipped) or an array of the five values in field order.
base::Result<FailoverSettings> read_failover_settings(std::string_view text);

// The compact form (the control API's replies).
std::string failover_settings_json(const FailoverSettings& settings);
// The file's form: seven lines, two-space indent, no final line break.
std::string failover_settings_file_text(const FailoverSettings& settings);

// `file` is always the default outside tests.
FailoverSettings load_failover_settings(const std::filesystem::path& file = kFailoverSettingsFile);
base::Result<void> save_failover_settings(const FailoverSettings& settings,
                                          const std::filesystem::path& file = kFailoverSettingsFile);

}  // namespace corvanta::health
