// One listed connection as the control API's flow list shows it, and the
// order of that list. Only the JSON form is exchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
    // The outbound that carried a captured connection, where `outbound` is
    // the rule's tag; null for one the engine did not carry.
    std::optional<std::string> real_outbound;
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
        field<&FlowRecord::upload_bytes>("upload_bytes"), field<&FlowRecord::download_bytes>("download_bytes"),
        field<&FlowRecord::real_outbound>("real_outbound"));
}

// What the order of the list looks at, apart from the rest of a record:
// the list is sorted on these alone, and only the records it keeps are
// written out in full.
struct FlowOrderKey {
    bool direct = false;  // the outbound is exactly "direct"
    std::uint64_t upload_bytes = 0;
    std::uint64_t download_bytes = 0;
};
FlowOrderKey order_key(std::string_view outbound, std::uint64_t upload_bytes, std::uint64_t download_bytes);

// Proxied flows (outbound not exactly "direct") before direct ones; within
// each group more bytes (upload + download) first.
bool listed_before(const FlowOrderKey& a, const FlowOrderKey& b);

// The positions of `keys` in the list's order (listed_before; ties keep
// their order), the first `limit` of them.
std::vector<std::size_t> list_order(const std::vector<FlowOrderKey>& keys, std::size_t limit);

// A compact JSON array, keys in field order; "[]" for none.
std::string flow_records_json(const std::vector<FlowRecord>& records);

}  // namespace corvanta::engine
