/*
 * Tests how a RuleConfig is written to and read from JSON. Writing has one fixed form, an object
 * with its six keys in order, while reading also takes keys in another order, unknown keys and a
 * six-element array. In all of this an absent list and an empty list stay different values. The
 * helpers read_rule and written are the two directions, and the round-trip test joins them.
 */
#include "proto/rule_json.hpp"

#include <gtest/gtest.h>

#include "base/json_reader.hpp"

namespace corvanta::proto {
namespace {

using List = std::optional<std::vector<std::string>>;

// Reading a rule stops at the end of its value; finish() then refuses a document with more text
// behind it, such as a stray x.
base::Result<RuleConfig> read_rule(std::string_view doc) {
    base::json::Reader r(doc);
    CV_TRY_ASSIGN(auto rule, RuleConfig::from_json(r));
    CV_TRY(r.finish());
    return rule;
}

std::string written(const RuleConfig& r) {
    std::string out;
    r.to_json(out);
    return out;
}

TEST(RuleJson, WrittenCompactWithAllSixKeys) {
    // A list without a value is written as null and keeps its key; the empty list in the next rule
    // becomes [].
    RuleConfig bare{"默认直连", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "direct"};
    EXPECT_EQ(written(bare),
              R"({"name":"默认直连","applications":null,"target_ips":null,"domains":null,"ports":null,"outbound":"direct"})");

    RuleConfig full{"q\"b\\s\b\t\n\f\r\x01\x1f\x7f", std::vector<std::string>{}, std::vector<std::string>{"10.0.0.0/8"},
                    std::vector<std::string>{"a.example", "b"}, std::vector<std::string>{"443", "8000-8080"}, "p"};
    EXPECT_EQ(written(full),
              "{\"name\":\"q\\\"b\\\\s\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\",\"applications\":[],"
              "\"target_ips\":[\"10.0.0.0/8\"],\"domains\":[\"a.example\",\"b\"],"
              "\"ports\":[\"443\",\"8000-8080\"],\"outbound\":\"p\"}");

    std::string out = "prefix";
    bare.to_json(out);
    EXPECT_TRUE(out.starts_with("prefix{\"name\""));  // appends

    EXPECT_EQ(rules_to_json({}), "[]");
    EXPECT_EQ(rules_to_json({bare, bare}), "[" + written(bare) + "," + written(bare) + "]");
}

TEST(RuleJson, ReadsObjectAndArrayForms) {
    const RuleConfig only{"r", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "d"};
    // Unknown keys are skipped with whatever they contain, and key names are case-sensitive, so
    // "Name" does not overwrite "name". In the array form position decides: name, applications,
    // target_ips, domains, ports, outbound.
    const std::pair<const char*, RuleConfig> cases[] = {
        {R"({"name":"r","outbound":"d"})", only},
        {R"( {"outbound":"d","ports":null,"name":"r"} )", only},
        {R"({"name":"r","enabled":{"deep":[1,{"x":null}]},"Name":"other","outbound":"d"})", only},
        {R"({"name":"r","applications":[],"ports":["443"],"outbound":"d"})",
         {"r", std::vector<std::string>{}, std::nullopt, std::nullopt, std::vector<std::string>{"443"}, "d"}},
        {R"(["r",null,["1.2.3.4"],[],null,"d"])",
         {"r", std::nullopt, std::vector<std::string>{"1.2.3.4"}, std::vector<std::string>{}, std::nullopt, "d"}},
        {R"({"name":"\u9ed8\u8ba4","outbound":"d"})", {"默认", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "d"}},
    };
    for (const auto& [doc, want] : cases) {
        auto r = read_rule(doc);
        ASSERT_TRUE(r.ok()) << doc << ": " << r.error().debug();
        EXPECT_EQ(*r, want) << doc;
    }
}

TEST(RuleJson, RejectsWrongShapes) {
    // The lists may be left out of an object, but name and outbound may not. An array has no such
    // freedom: 5 or 7 elements are refused. Numbers are not turned into strings, so a port has to
    // be written as "443".
    const std::pair<std::string, const char*> cases[] = {
        {R"("r")", "expected struct RuleConfig"},
        {"null", "expected struct RuleConfig"},
        {"7", "expected struct RuleConfig"},
        {R"({"name":"r"})", "missing field `outbound`"},
        {R"({"Name":"r","outbound":"d"})", "missing field `name`"},
        {R"({"name":"r","name":"r","outbound":"d"})", "duplicate field `name`"},
        {R"({"name":"r","ports":[443],"outbound":"d"})", "invalid type: integer `443`, expected a string"},
        {R"({"name":null,"outbound":"d"})", "invalid type: null, expected a string"},
        {R"({"name":1,"outbound":"d"})", "expected a string"},
        {R"({"name":"r","outbound":"d","domains":"a"})", "expected a sequence"},
        {R"(["r",null,null,null,null])", "invalid length 5, expected struct RuleConfig with 6 elements"},
        {R"(["r",null,null,null,null,"d",null])", "invalid length 7, expected struct RuleConfig with 6 elements"},
        {R"({"name":"r","outbound":"d"} x)", ""},
        {R"({"name":"r","x":)" + std::string(127, '[') + std::string(127, ']') + R"(,"outbound":"d"})", ""},
    };
    // The last row nests 127 arrays inside the rule object, 128 levels in all and one too many.
    // The limit holds even though the key they belong to is unknown and would be skipped.
    for (const auto& [doc, want] : cases) {
        auto r = read_rule(doc);
        ASSERT_FALSE(r.ok()) << doc;
        // Looks for the expected text anywhere in the message, so position details around it may
        // change freely.
        EXPECT_NE(r.error().message().find(want), std::string::npos) << doc << ": " << r.error().message();
    }
    // 126 levels inside the rule object (127 with it) are still fine.
    auto deep = read_rule(R"({"name":"r","x":)" + std::string(126, '[') + std::string(126, ']') + R"(,"outbound":"d"})");
    EXPECT_TRUE(deep.ok()) << deep.error().debug();
}

TEST(RuleJson, EveryCombinationOfListsRoundTrips) {
    // The third form holds strings that are easily mistaken on the way back, such as the word
    // "null", quotes with a line break, and non-ASCII text.
    const List forms[] = {std::nullopt, std::vector<std::string>{},
                          std::vector<std::string>{"a", "", "null", "\"q\"\n", "中文"}};
    // 81 is 3 to the power of 4: the base-3 digits of mask choose a form for each list, lowest
    // digit first. For mask 5, 5 % 3 = 2 gives applications the strings, then 1 gives target_ips
    // the empty list, and domains and ports get 0, no value.
    for (int mask = 0; mask < 81; ++mask) {
        int m = mask;
        RuleConfig rule{"rule " + std::to_string(mask), {}, {}, {}, {}, "out"};
        for (List* list : {&rule.applications, &rule.target_ips, &rule.domains, &rule.ports}) {
            *list = forms[m % 3];
            m /= 3;
        }
        auto back = read_rule(written(rule));
        ASSERT_TRUE(back.ok()) << written(rule) << ": " << back.error().debug();
        EXPECT_EQ(*back, rule) << written(rule);
    }
}

// A request record that holds a rule reads it through the same description.
struct Holder {
    // Optional, so a record without this key still reads and leaves it empty.
    std::optional<std::uint32_t> index;
    RuleConfig rule;
};
// Found through its Tag<Holder> argument, so it has to stay in the same namespace as Holder.
constexpr auto json_record(base::json::Tag<Holder>) {
    return base::json::record<Holder>("Holder", base::json::field<&Holder::index>("index"),
                                      base::json::field<&Holder::rule>("rule"));
}

TEST(RuleJson, NestedInARequestRecord) {
    // The array form of a rule works inside an outer object too; the fifth element lands in ports.
    auto h = base::json::read<Holder>(R"({"rule":["r",null,null,null,["80"],"d"]})");
    ASSERT_TRUE(h.ok()) << h.error().debug();
    EXPECT_FALSE(h->index);
    EXPECT_EQ(h->rule.ports, (std::vector<std::string>{"80"}));
}

}  // namespace
}  // namespace corvanta::proto
