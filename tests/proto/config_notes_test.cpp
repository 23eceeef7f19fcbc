// What a configuration reads without error but most likely not as meant: a
// key the reader does not know, named with its rule (which is then skipped)
// or section and line, and the rules behind one without criteria.
#include "proto/config_notes.hpp"

#include <gtest/gtest.h>

#include "proto/yaml_record_reader.hpp"
#include "support/log_capture.hpp"

namespace corvanta::proto {
namespace {

using Notes = std::vector<std::string>;

constexpr const char* kHead = "tun: {}\ndns: {}\noutbounds: []\n";

// The notes of a text as a loader finds them: none when it does not read.
Notes notes_of(std::string_view text) {
    std::vector<yaml::SkippedKey> skipped;
    const auto config = read_config_yaml(text, &skipped);
    return config ? config_notes(*config, skipped) : Notes{};
}

TEST(ConfigNotes, SkippedKeysAndRulesThatNeverMatch) {
    struct Case {
        const char* what;
        std::string text;
        Notes want;
    } cases[] = {
        {"nothing to say", std::string(kHead) + "rules:\n  - name: a\n    applications: [x]\n    outbound: direct\n", {}},
        {"a misspelt key in a rule",
         std::string(kHead) + "rules:\n  - name: 浏览器\n    aplications: [chromium]\n    outbound: proxy\n",
         // The rule is skipped, so it shadows nothing behind it.
         {"规则 [浏览器] 中的未知键 `aplications` (第 6 行): 该规则已跳过，不匹配任何连接"}},
        {"keys elsewhere",
         "tun: {nmae: x}\ndns: {}\noutbounds:\n  - tag: p\n    protocol: {type: Socks5, server: h, port: 1, usr: u}\n"
         "    weight: 2\nrules: []\nrule: []\n",
         {"配置项 tun 中的未知键 `nmae` (第 1 行) 已忽略",
          "配置项 outbounds[0].protocol 中的未知键 `usr` (第 5 行) 已忽略",
          "配置项 outbounds[0] 中的未知键 `weight` (第 6 行) 已忽略", "配置文件顶层的未知键 `rule` (第 8 行) 已忽略"}},
        {"rules behind one without criteria",
         std::string(kHead) +
             "rules:\n  - {name: all, outbound: direct}\n  - {name: b, ports: [443], outbound: block}\n"
             "  - {name: c, outbound: block}\n",
         {"规则 [b] 永远不会命中: 它前面的规则 [all] 没有任何条件，匹配所有连接",
          "规则 [c] 永远不会命中: 它前面的规则 [all] 没有任何条件，匹配所有连接"}},
        {"a present empty list is a criterion", std::string(kHead) +
                                                    "rules:\n  - {name: none, applications: [], outbound: block}\n"
                                                    "  - {name: b, outbound: direct}\n",
         {}},
        {"a file that does not read", "tun: [\n", {}},
    };
    cases[1].text += "  - name: later\n    ports: [80]\n    outbound: direct\n";
    for (const auto& c : cases) EXPECT_EQ(notes_of(c.text), c.want) << c.what;
}

TEST(ConfigNotes, WarnedOnTheGivenTarget) {
    testing::LogCapture logs;
    std::vector<yaml::SkippedKey> skipped;
    const auto config =
        read_config_yaml(std::string(kHead) + "rules:\n  - {name: \"a\\u0007\", aplications: [x], outbound: direct}\n",
                         &skipped);
    ASSERT_TRUE(config);
    warn_config_notes(*config, skipped, "corvanta");
    const auto records = logs.records("corvanta");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::warn);
    // A name from the file is written escaped.
    EXPECT_EQ(records[0].text, "规则 [a\\x07] 中的未知键 `aplications` (第 5 行): 该规则已跳过，不匹配任何连接");
}

}  // namespace
}  // namespace corvanta::proto
