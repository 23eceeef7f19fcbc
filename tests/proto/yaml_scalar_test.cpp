/*
 * Tests how YAML scalars are classified when read and which texts the writer has to quote. The two
 * sides are deliberately uneven: resolve_plain recognises a narrow set of forms, while
 * plain_is_ambiguous also flags texts other YAML readers would take for something else. The last
 * test runs both through a whole configuration.
 */
#include "proto/yaml_scalar.hpp"

#include <gtest/gtest.h>

#include "proto/config.hpp"

namespace corvanta::proto::yaml {
namespace {

TEST(YamlScalar, PlainResolution) {
    // Null and booleans are recognised in particular casings, so "nULL" is a string. A sign goes
    // with decimal numbers but not with hex, and "0o8" fails because 8 is no octal digit.
    const std::pair<const char*, ScalarType> cases[] = {
        {"", ScalarType::Null},       {"~", ScalarType::Null},          {"null", ScalarType::Null},
        {"NULL", ScalarType::Null},   {"nULL", ScalarType::String},     {"true", ScalarType::Bool},
        {"FALSE", ScalarType::Bool},  {"yes", ScalarType::String},      {"0", ScalarType::Int},
        {"-12", ScalarType::Int},     {"+7", ScalarType::Int},          {"0x1F", ScalarType::Int},
        {"0o17", ScalarType::Int},    {"0o8", ScalarType::String},      {"-0x1", ScalarType::String},
        {"1_000", ScalarType::String}, {"1.5", ScalarType::Float},      {"1.", ScalarType::Float},
        {".5", ScalarType::Float},    {".", ScalarType::String},        {"1e3", ScalarType::Float},
        {"-1E+3", ScalarType::Float}, {"1e", ScalarType::String},       {".inf", ScalarType::Float},
        {"-.Inf", ScalarType::Float}, {".NaN", ScalarType::Float},      {"+.nan", ScalarType::String},
        {"1.2.3.4", ScalarType::String}, {"8000-8080", ScalarType::String},
    };
    for (auto [text, want] : cases) EXPECT_EQ(resolve_plain(text), want) << text;
}

TEST(YamlScalar, WhatTheWriterQuotes) {
    // "yes", "Off" and "1:20" are a boolean or a base-60 number to YAML 1.1 readers, so they are
    // quoted although "yes" resolves to a string here.
    for (const char* t : {"", "null", "true", "0x10", "1e3", "yes", "Off", "y", "0b101", "017", "1_000", "1:20",
                          "12:30:45.5", "<<", "=", "1.", ".5"})
        EXPECT_TRUE(plain_is_ambiguous(t)) << t;
    for (const char* t : {"direct", "127.0.0.1", "10.0.0.0/8", "8000-8080", "chrome.exe", "yess", "0xg", "a1"})
        EXPECT_FALSE(plain_is_ambiguous(t)) << t;
    // Outer blanks, control characters, line breaks including U+0085 and U+2028, and the byte
    // order mark.
    for (const char* t : {" a", "a ", "a\nb", "\t", "\x01", "a\xC2\x85", "\xE2\x80\xA8", "\xEF\xBB\xBF"})
        EXPECT_TRUE(needs_double_quotes(t)) << t;
    for (const char* t : {"a b", "中文", "a: b", "#"}) EXPECT_FALSE(needs_double_quotes(t)) << t;
}

TEST(YamlScalar, LongNumberLikeTextsAreHandledWithoutDeepRecursion) {
    // About a million digits: a matcher that recursed once per character would run out of stack.
    // The "x" at the end below forces a full scan before the answer changes.
    const std::string digits(1 << 20, '7');
    EXPECT_EQ(resolve_plain(digits), ScalarType::Int);
    EXPECT_EQ(resolve_plain(digits + "x"), ScalarType::String);
    CorvantaConfig cfg;
    // Every text here looks like a number, so the round trip succeeds only if the strings come
    // back as strings.
    cfg.outbounds.push_back({digits, OutboundProtocol::socks5({digits + ".5", 1, digits, std::nullopt})});
    auto text = cfg.to_yaml();
    ASSERT_TRUE(text.ok());
    auto back = CorvantaConfig::from_yaml(*text);
    ASSERT_TRUE(back.ok()) << back.error().message().substr(0, 200);
    EXPECT_EQ(*back, cfg);
}

}  // namespace
}  // namespace corvanta::proto::yaml
