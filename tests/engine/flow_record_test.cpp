// The flow list's records and order, and the top-process order of the
// traffic statistics.
#include "engine/flow_record.hpp"
#include "engine/top_processes.hpp"

#include <gtest/gtest.h>

namespace corvanta::engine {
namespace {

TEST(FlowRecord, JsonKeepsFieldOrderAndEscapes) {
    EXPECT_EQ(flow_records_json({}), "[]");
    // The values follow the record's member order, so 7 is the id and 42 the pid. The path holds a
    // single backslash in memory.
    FlowRecord r{7, 42, "a\"b.exe", "C:\\x", "192.0.2.1:5000", "198.18.0.3:443", "例子.com", "R", "proxy",
                 "TCP", "ESTABLISHED", 3, 10, 20, "backup"};
    // Comparing the whole string pins the key order. The raw literals show the output as it
    // stands: the quote and the backslash each gain a backslash, while the Chinese domain stays as
    // plain characters.
    EXPECT_EQ(flow_records_json({r}),
              R"([{"id":7,"pid":42,"process":"a\"b.exe","path":"C:\\x","local_addr":"192.0.2.1:5000",)"
              R"("remote_addr":"198.18.0.3:443","domain":"例子.com","rule_name":"R","outbound":"proxy",)"
              R"("protocol":"TCP","state":"ESTABLISHED","duration_secs":3,"upload_bytes":10,"download_bytes":20,)"
              R"("real_outbound":"backup"}])");
    // A connection the engine did not carry.
    r.real_outbound.reset();
    // An empty optional keeps its key and is written as null; the closing brace in the pattern
    // shows it still comes last.
    EXPECT_NE(flow_records_json({r}).find(R"("download_bytes":20,"real_outbound":null})"), std::string::npos);
}

TEST(FlowRecord, ProxiedFirstThenMoreBytesTiesKeepListOrder) {
    const std::vector<FlowOrderKey> keys = {
        order_key("direct", 500, 500), order_key("block", 0, 1),  order_key("proxy", 5, 5),
        order_key("direct", 900, 900), order_key("proxy", 0, 10), order_key("Direct", 0, 0),
        // Counters near the top do not wrap into small sums.
        order_key("direct", UINT64_MAX, 2),
    };
    // Only the exact "direct" goes behind, so "Direct" with 0 bytes (5) precedes the huge direct
    // flow (6). Keys 2 and 4 tie at 10 bytes and keep their order.
    EXPECT_EQ(list_order(keys, 10), (std::vector<std::size_t>{2, 4, 1, 5, 6, 3, 0}));
    EXPECT_EQ(list_order(keys, 3), (std::vector<std::size_t>{2, 4, 1}));
}

TEST(TopProcesses, TotalThenConnectionsTiesKeepTheirOrder) {
    auto row = [](std::string name, std::uint64_t down, std::uint64_t up, std::uint64_t connections) {
        return AppTrafficSnapshot{std::move(name), down, up, connections, false, "direct"};
    };
    // b and c both total 9, so c's 3 connections beat b's 2; idle's 50 cannot outweigh its zero
    // bytes.
    std::vector<AppTrafficSnapshot> rows = {
        row("a", 5, 0, 1),     row("b", 4, 5, 2),     row("c", 0, 9, 3),     row("idle", 0, 0, 50),
        row("tie-1", 1, 0, 0), row("tie-2", 0, 1, 0), row("tie-3", 1, 0, 0),
    };
    sort_top_processes(rows);
    std::vector<std::string> order;
    for (const auto& r : rows) order.push_back(r.name);
    EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a", "tie-1", "tie-2", "tie-3", "idle"}));
}

}  // namespace
}  // namespace corvanta::engine
