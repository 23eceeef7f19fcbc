/*
 * Checks the JSON that carries an agent's registration and heartbeat, and the short texts for byte
 * counts. The writer test pins the exact output for two shared constants, the next one reads that
 * output back, and the reader tests feed in hand-written bodies. A reader takes an object with its
 * keys in any order or an array in field order; a missing field, a wrong type or a number outside
 * the field's range makes it fail.
 */
#include "proto/agent_report.hpp"

#include <gtest/gtest.h>

namespace corvanta::proto {
namespace {

// The initialisers follow the field order, which is also the order of the array form in the reader
// tests.
const AgentRegisterPayload kReg{"agent-1", "box", "Windows", "127.0.0.1", 1080};
// Neighbouring fields of one type get different values, such as 2 and 7 or 1536 and 0, so that a
// swapped pair would show.
const AgentHeartbeatPayload kBeat{"agent-1", 2, 7, 1536, 0, 1.2, "1.5 KB", "0 B"};

TEST(AgentReport, WrittenCompactWithSortedKeys) {
    // Keys come out alphabetically and not in field order: hostname leads although node_id is the
    // first field.
    EXPECT_EQ(kReg.to_json(), R"({"hostname":"box","ip":"127.0.0.1","node_id":"agent-1","os":"Windows","port":1080})");
    EXPECT_EQ(kBeat.to_json(),
              R"({"active_connections":2,"bytes_rx":1536,"bytes_tx":0,"latency_ms":1.2,"node_id":"agent-1",)"
              R"("speed_rx_human":"1.5 KB","speed_tx_human":"0 B","total_connections":7})");
    AgentRegisterPayload odd = kReg;
    odd.hostname = "主机\"\\\x01";
    EXPECT_EQ(odd.to_json(),
              R"({"hostname":"主机\"\\\u0001","ip":"127.0.0.1","node_id":"agent-1","os":"Windows","port":1080})");
}

TEST(AgentReport, WhatTheAgentWritesTheHubReads) {
    EXPECT_EQ(AgentRegisterPayload::from_json(kReg.to_json()).value(), kReg);
    EXPECT_EQ(AgentHeartbeatPayload::from_json(kBeat.to_json()).value(), kBeat);
}

TEST(AgentReport, RegistrationReader) {
    struct Case {
        std::string body;
        bool ok;
    };
    // The port must be a whole number that fits 16 bits, so 70000, -1 and 1080.5 fail. Key names
    // are case-sensitive, and an array needs exactly five elements: four and six are both refused.
    // After the closing brace a line break is accepted, other text is not.
    const Case cases[] = {
        {R"({"node_id":"agent-1","hostname":"box","os":"Windows","ip":"127.0.0.1","port":1080})", true},
        {R"(["agent-1","box","Windows","127.0.0.1",1080])", true},
        {R"({"port":1080,"ip":"127.0.0.1","os":"Windows","hostname":"box","node_id":"agent-1","x":{"y":[null]}})", true},
        {"{\"node_id\":\"agent-1\",\"hostname\":\"box\",\"os\":\"Windows\",\"ip\":\"127.0.0.1\",\"port\":1080}\n", true},
        {R"({"node_id":"agent-1","hostname":"box","os":"Windows","ip":"127.0.0.1","port":70000})", false},
        {R"({"node_id":"agent-1","hostname":"box","os":"Windows","ip":"127.0.0.1","port":-1})", false},
        {R"({"node_id":"agent-1","hostname":"box","os":"Windows","ip":"127.0.0.1","port":1080.5})", false},
        {R"({"node_id":"agent-1","hostname":"box","os":"Windows","ip":"127.0.0.1"})", false},
        {R"({"Node_Id":"agent-1","hostname":"box","os":"Windows","ip":"127.0.0.1","port":1080})", false},
        {R"({"node_id":1,"hostname":"box","os":"Windows","ip":"127.0.0.1","port":1080})", false},
        {R"(["agent-1","box","Windows","127.0.0.1"])", false},
        {R"(["agent-1","box","Windows","127.0.0.1",1080,1])", false},
        {R"({"node_id":"agent-1","hostname":"box","os":"Windows","ip":"127.0.0.1","port":1080} x)", false},
        {R"("agent-1")", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AgentRegisterPayload::from_json(c.body).ok(), c.ok) << c.body;
    }
    // Row 2 has its keys reversed and an unknown nested one, neither of which may disturb the
    // fields. The index is fixed, so new rows belong after it.
    const auto reg = AgentRegisterPayload::from_json(cases[2].body);
    EXPECT_EQ(*reg, kReg);
}

TEST(AgentReport, HeartbeatReader) {
    const std::string good =
        R"("node_id":"agent-1","active_connections":2,"total_connections":7,"bytes_rx":1536,"bytes_tx":0,)"
        R"("speed_rx_human":"1.5 KB","speed_tx_human":"0 B")";
    // The latency goes in as raw JSON, so a case can supply a number of any form or, with its own
    // quotes, a string.
    const auto body = [&](std::string latency) { return "{" + good + ",\"latency_ms\":" + latency + "}"; };

    const auto as_int = AgentHeartbeatPayload::from_json(body("2"));
    ASSERT_TRUE(as_int);
    EXPECT_EQ(as_int->latency_ms, 2.0);
    EXPECT_TRUE(AgentHeartbeatPayload::from_json(body("1.5e1")));
    EXPECT_TRUE(AgentHeartbeatPayload::from_json(body("-3")));
    EXPECT_FALSE(AgentHeartbeatPayload::from_json(body("\"1.2\"")));

    EXPECT_TRUE(AgentHeartbeatPayload::from_json(R"(["agent-1",2,7,1536,0,1.2,"1.5 KB","0 B"])"));
    EXPECT_FALSE(AgentHeartbeatPayload::from_json(R"(["agent-1",2,7,1536,0,1.2,"1.5 KB"])"));

    // In turn: bytes_tx is missing, a count is negative, a total is 2^64 and so one above the
    // largest 64-bit value, and 2.0 is written as a fraction although its value is whole.
    const char* bad[] = {
        R"({"node_id":"a","active_connections":2,"total_connections":7,"bytes_rx":1,"latency_ms":1,"speed_rx_human":"","speed_tx_human":""})",
        R"({"node_id":"a","active_connections":-2,"total_connections":7,"bytes_rx":1,"bytes_tx":1,"latency_ms":1,"speed_rx_human":"","speed_tx_human":""})",
        R"({"node_id":"a","active_connections":2,"total_connections":18446744073709551616,"bytes_rx":1,"bytes_tx":1,"latency_ms":1,"speed_rx_human":"","speed_tx_human":""})",
        R"({"node_id":"a","active_connections":2.0,"total_connections":7,"bytes_rx":1,"bytes_tx":1,"latency_ms":1,"speed_rx_human":"","speed_tx_human":""})",
    };
    for (const char* b : bad) EXPECT_FALSE(AgentHeartbeatPayload::from_json(b)) << b;
}

TEST(AgentReport, NestingDeeperThan127LevelsIsRefusedEvenWhenSkipped) {
    // The enclosing object is a level of its own: nested(126) makes 127 levels and is read,
    // nested(127) makes 128 and is refused.
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const std::string head = R"({"node_id":"a","hostname":"b","os":"c","ip":"d","port":1,"skip":)";
    EXPECT_TRUE(AgentRegisterPayload::from_json(head + nested(126) + "}"));
    EXPECT_FALSE(AgentRegisterPayload::from_json(head + nested(127) + "}"));
}

TEST(HumanBytes, StepsOf1024) {
    // The unit is chosen before rounding: 1048575 is below 1 MB, so it stays in KB and shows as
    // 1024.0 KB. Bytes have no decimals, KB one, MB and GB two.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},           {1023, "1023 B"},          {1024, "1.0 KB"},           {1536, "1.5 KB"},
        {1048575, "1024.0 KB"}, {1048576, "1.00 MB"},    {1073741823, "1024.00 MB"}, {1073741824, "1.00 GB"},
        // Exact ties round to even: 1.25 and 3.75 KB.
        {1280, "1.2 KB"},     {3840, "3.8 KB"},          {5ull << 30, "5.00 GB"},
    };
    for (const auto& [n, want] : cases) EXPECT_EQ(human_bytes(n), want) << n;
}

}  // namespace
}  // namespace corvanta::proto
