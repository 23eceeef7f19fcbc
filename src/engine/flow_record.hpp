// One listed connection as the control API's flow list shows it, and the
// order of that list. Only the JSON form is exchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_record.hpp"

namespace corvanta::engine {

struct FlowRecord {
    std::uint64_t id = 0;    // position in the listed connections, from 1
    std::uint32_t pid = 0;   // 0 without an owner
    std::string process;
    std::string path;        // "" without one
    std::string local_addr;
    std::string remote_addr;
    std::string domain;
    std::string rule_name;
    std::string outbound;
    std::string protocol;    // "TCP" or "UDP"
    std::string state;
    std::uint64_t duration_secs = 1;
    std::uint64_t upload_bytes = 0;
    std::uint64_t download_bytes = 0;
    bool operator==(const FlowRecord&) const = default;
};

constexpr auto json_record(base::json::Tag<FlowRecord>) {
    using base::json::field;
    return base::json::record<FlowRecord>(
        "FlowRecord", field<&FlowRecord::id>("id"), field<&FlowRecord::pid>("pid"),
        field<&FlowRecord::process>("process"), field<&FlowRecord::path>("path"),
        field<&FlowRecord::local_addr>("local_addr"), field<&FlowRecord::remote_addr>("remote_addr"),
        field<&FlowRecord::domain>("domain"), field<&FlowRecord::rule_name>("rule_name"),
        field<&FlowRecord::outbound>("outbound"), field<&FlowRecord::protocol>("protocol"),
        field<&FlowRecord::state>("state"), field<&FlowRecord::duration_secs>("duration_secs"),
        field<&FlowRecord::upload_bytes>("upload_bytes"), field<&FlowRecord::download_bytes>("download_bytes"));
}

// Proxied flows (outbound not exactly "direct") before direct ones; within
// each group more bytes (upload + download) first.
bool compare_flow_records(const FlowRecord& a, const FlowRecord& b);

// Stable sort by compare_flow_records: ties keep their list order.
void sort_flow_records(std::vector<FlowRecord>& records);

// A compact JSON array, keys in field order; "[]" for none.
std::string flow_records_json(const std::vector<FlowRecord>& records);

}  // namespace corvanta::engine
