/*
 * Checks a reader and writer that turn JSON text into C++ structs and back. A struct declares its
 * fields once through json_record, and that order serves the array form, the written output and
 * the choice of which missing field is reported. The reader checks types as it parses, so an error
 * names the first problem with its line and column. Untyped trees go through read_tree, which is
 * as strict about duplicate keys, trailing text and depth. Whole messages are compared, so both
 * wording and position are fixed.
 */
#include "base/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_tree.hpp"
#include "base/json_writer.hpp"

#include <nlohmann/json.hpp>

namespace corvanta::base::json {
namespace {

// Mixes the kinds of field the reader treats differently: range-checked integers, optionals, a
// sequence, and a float that also takes integers.
struct Sample {
    std::string name;
    std::uint16_t port = 0;
    std::optional<std::vector<std::string>> tags;
    std::optional<bool> enabled;
    double latency = 0;
    std::uint64_t count = 0;
    bool operator==(const Sample&) const = default;
};

// The overload is picked by its Tag argument. Field order here is behaviour: it gives the array
// positions and the output order, so moving latency before enabled would change what the fourth
// element of an array means. The name given first is the one error messages show.
constexpr auto json_record(Tag<Sample>) {
    return record<Sample>("Sample", field<&Sample::name>("name"), field<&Sample::port>("port"),
                          field<&Sample::tags>("tags"), field<&Sample::enabled>("enabled"),
                          field<&Sample::latency>("latency"), field<&Sample::count>("count"));
}

struct Outer {
    std::optional<std::uint64_t> index;
    Sample rule;
    bool operator==(const Outer&) const = default;
};

constexpr auto json_record(Tag<Outer>) {
    return record<Outer>("Outer", field<&Outer::index>("index"), field<&Outer::rule>("rule"));
}

// A single field brings out the singular "1 element" in a length error.
struct One {
    std::string theme;
    bool operator==(const One&) const = default;
};

constexpr auto json_record(Tag<One>) { return record<One>("One", field<&One::theme>("theme")); }

// An i8 needs a range check on small numbers; an i64 needs one against the unsigned values just
// above its maximum.
struct Signed {
    std::int8_t small = 0;
    std::int64_t big = 0;
    bool operator==(const Signed&) const = default;
};

constexpr auto json_record(Tag<Signed>) {
    return record<Signed>("Signed", field<&Signed::small>("small"), field<&Signed::big>("big"));
}

template <class T>
std::string message_of(const Result<T>& r) {
    // Gives "ok" for a success, so a document wrongly accepted shows up as a failed comparison
    // instead of a read of an error that is not there.
    return r ? "ok" : r.error().message();
}


const Sample kFull{"a", 80, std::vector<std::string>{"x", "y"}, true, 2.5, 7};

TEST(JsonReader, GoodDocuments) {
    struct Case {
        const char* doc;
        Sample want;
    };
    const Sample minimal{"a", 80, std::nullopt, std::nullopt, 1.0, 5};
    // An array has no names, so an absent optional needs a null to hold its place, while an object
    // may simply leave it out. An empty list is not absence: "tags":[] gives a present, empty
    // vector, where null gives nullopt.
    const Case cases[] = {
        {R"({"name":"a","port":80,"tags":["x","y"],"enabled":true,"latency":2.5,"count":7})", kFull},
        {R"({"count":7,"latency":2.5,"enabled":true,"tags":["x","y"],"port":80,"name":"a"})", kFull},
        {R"(["a",80,["x","y"],true,2.5,7])", kFull},
        {" \t\r\n[\"a\",80,[\"x\",\"y\"],true,2.5,7]\n\n ", kFull},
        // Optional fields: missing or null in an object, null in an array.
        {R"({"name":"a","port":80,"latency":1,"count":5})", minimal},
        {R"({"name":"a","port":80,"tags":null,"enabled":null,"latency":1,"count":5})", minimal},
        {R"(["a",80,null,null,1,5])", minimal},
        {R"({"name":"a","port":80,"tags":[],"latency":1,"count":5})", {"a", 80, std::vector<std::string>{}, {}, 1, 5}},
        // Unknown keys are skipped whatever they hold, and may repeat.
        {R"({"x":{"deep":[1,{"a":null}]},"name":"a","x":1e5,"port":80,"NAME":"b","latency":1,"count":5})", minimal},
        // Ranges: u16 and u64 bounds; a float field takes integers too.
        {R"({"name":"","port":65535,"latency":-3,"count":18446744073709551615})",
         {"", 65535, {}, {}, -3.0, 18446744073709551615u}},
        {R"({"name":"\u89c4\u5219\"\\\n","port":0,"latency":1e-3,"count":0})", {"规则\"\\\n", 0, {}, {}, 0.001, 0}},
    };
    for (const auto& c : cases) {
        auto got = read<Sample>(c.doc);
        ASSERT_TRUE(got) << c.doc << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.doc;
    }
}

TEST(JsonReader, BadDocumentsNameProblemAndPosition) {
    // Value and type errors differ: 70000 is an integer outside u16, hence an invalid value, while
    // 80.0 and 1e3 are floating point and an invalid type although 80 and 1000 would fit. An
    // integer past the u64 maximum, 18446744073709551616, is taken as floating point too, and so
    // is -0, which keeps its sign as -0.0.
    struct Case {
        // A string rather than a pointer, because some documents hold a NUL and need an explicit
        // length: 27 covers the 22 characters of the array, the NUL and the four of "junk".
        std::string doc;
        std::string message;
    };
    // A type or range error points at the last character of the value: 70000 fills columns 20 to
    // 24 and is reported at 24. A duplicate is reported at the end of the second key, and a
    // missing field or wrong length at the closing bracket, when the count is known. Input that
    // ends early gives its last column, so empty text gives 0.
    const Case cases[] = {
        // Shape of the record.
        {R"("abc")", R"(invalid type: string "abc", expected struct Sample at line 1 column 5)"},
        {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
        {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
        {R"({"name":"a","port":80,"latency":1})", "missing field `count` at line 1 column 34"},
        {R"({"NAME":"a","port":80,"latency":1,"count":5})", "missing field `name` at line 1 column 44"},
        {R"({"name":"a","name":"a"})", "duplicate field `name` at line 1 column 18"},
        {R"(["a",80,null,null,1])", "invalid length 5, expected struct Sample with 6 elements at line 1 column 20"},
        {R"(["a",80,null,null,1,5,{"x":[]}])",
         "invalid length 7, expected struct Sample with 6 elements at line 1 column 31"},
        {"[]", "invalid length 0, expected struct Sample with 6 elements at line 1 column 2"},
        // Field types and ranges.
        {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"name":7})", "invalid type: integer `7`, expected a string at line 1 column 9"},
        {R"({"name":"a","port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 24"},
        {R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 21"},
        {R"({"name":"a","port":80.0})", "invalid type: floating point `80.0`, expected u16 at line 1 column 23"},
        {R"({"name":"a","port":1e3})", "invalid type: floating point `1000.0`, expected u16 at line 1 column 22"},
        {R"({"name":"a","port":"80"})", R"(invalid type: string "80", expected u16 at line 1 column 23)"},
        {R"({"name":"a","port":1,"tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 30"},
        {R"({"name":"a","port":1,"tags":"x"})", R"(invalid type: string "x", expected a sequence at line 1 column 31)"},
        {R"({"name":"a","port":1,"enabled":1})", "invalid type: integer `1`, expected a boolean at line 1 column 32"},
        {R"({"name":"a","port":1,"latency":"1"})", R"(invalid type: string "1", expected f64 at line 1 column 34)"},
        {R"({"name":"a","port":1,"latency":1,"count":-0})",
         "invalid type: floating point `-0.0`, expected u64 at line 1 column 43"},
        {R"({"name":"a","port":1,"latency":1,"count":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 61"},
        {"{\n  \"name\": \"a\",\n  \"port\": true\n}", "invalid type: boolean `true`, expected u16 at line 3 column 14"},
        // Syntax, and text after the value.
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
        {R"({"name":)", "EOF while parsing a value at line 1 column 8"},
        {R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
        {R"({"name":"a",})", "trailing comma at line 1 column 13"},
        {R"({"name" "a"})", "expected `:` at line 1 column 11"},
        {R"({"name":"a" "port":1})", "expected `,` or `}` at line 1 column 18"},
        {R"({name:"a"})", "key must be a string at line 1 column 3"},
        {R"({"name":tru})", "expected ident at line 1 column 12"},
        {R"({"name":"\q"})", "invalid escape at line 1 column 11"},
        {"{\"name\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {"{\"name\":\"a\xFF\"}", "invalid unicode code point at line 1 column 11"},
        {R"({"name":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 16"},
        {"{\"name\":\"a\",\"port\":1,\"x\":[1 x]}", "expected `,` or `]` at line 1 column 29"},
        {"{\"name\":\"a\",\"port\":1,\"x\":[1,,]}", "expected value at line 1 column 29"},
        {"[\"a\",01]", "invalid number at line 1 column 7"},
        {"x", "expected value at line 1 column 1"},
        {R"({"name":"a","port":1,"latency":1e400})", "number out of range at line 1 column 36"},
        {R"(["a",80,null,null,1,5] x)", "trailing characters at line 1 column 24"},
        {R"(["a",80,null,null,1,5]{})", "trailing characters at line 1 column 23"},
        // nlohmann's lexer stops at a NUL byte as if the input ended there.
        {std::string("[\"a\",80,null,null,1,5]\0junk", 27), "trailing characters at line 1 column 23"},
        {std::string("[\"a\",80,null,null,1,5] \0", 24), "trailing characters at line 1 column 24"},
        {std::string("[\"a\0\",80,null,null,1,5]", 23),
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {"\xEF\xBB\xBF[\"a\",80,null,null,1,5]", "expected value at line 1 column 1"},
        {"\xEF", "expected value at line 1 column 1"},
        {"\xEF\xBB[]", "expected value at line 1 column 1"},
        // The first problem in document order wins over a later syntax error.
        {R"({"name":1,)", "invalid type: integer `1`, expected a string at line 1 column 9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of(read<Sample>(c.doc)), c.message) << c.doc;
    }
}

TEST(JsonReader, NestedRecordsAndPlainValues) {
    // The outer record is an object and the inner one an array; the next read swaps them, since
    // each level may take either form.
    auto outer = read<Outer>(R"({"rule":["a",80,["x","y"],true,2.5,7],"index":null})");
    ASSERT_TRUE(outer) << outer.error().message();
    EXPECT_EQ(*outer, (Outer{std::nullopt, kFull}));
    outer = read<Outer>(R"([3,{"name":"a","port":80,"tags":["x","y"],"enabled":true,"latency":2.5,"count":7}])");
    ASSERT_TRUE(outer) << outer.error().message();
    EXPECT_EQ(*outer, (Outer{3, kFull}));

    // Port, latency and count are all missing; the first in declaration order is named, at column
    // 20, the brace that closes the inner record.
    EXPECT_EQ(message_of(read<Outer>(R"({"rule":{"name":"a"},"index":1})")), "missing field `port` at line 1 column 20");
    EXPECT_EQ(message_of(read<Outer>(R"({"index":1})")), "missing field `rule` at line 1 column 11");
    EXPECT_EQ(message_of(read<Outer>(R"({"rule":[]})")),
              "invalid length 0, expected struct Sample with 6 elements at line 1 column 10");
    EXPECT_EQ(message_of(read<One>("[]")), "invalid length 0, expected struct One with 1 element at line 1 column 2");
    EXPECT_EQ(read<One>(R"(["dark"])")->theme, "dark");

    EXPECT_EQ(*read<std::vector<std::string>>(R"(["a","b"])"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(*read<std::optional<One>>("null"), std::nullopt);
    EXPECT_EQ(message_of(read<std::vector<std::string>>("[\"a\",]")), "trailing comma at line 1 column 6");
    EXPECT_EQ(*read<std::uint64_t>(" 0 "), 0u);
    EXPECT_EQ(message_of(read<std::uint64_t>("01")), "invalid number at line 1 column 2");
}

TEST(JsonReader, SignedIntegerRanges) {
    EXPECT_EQ(*read<Signed>(R"([-128,-9223372036854775808])"), (Signed{-128, INT64_MIN}));
    EXPECT_EQ(*read<Signed>(R"([127,9223372036854775807])"), (Signed{127, INT64_MAX}));
    EXPECT_EQ(message_of(read<Signed>("[-129,0]")), "invalid value: integer `-129`, expected i8 at line 1 column 5");
    // One past the i64 maximum still fits an unsigned 64-bit number, so it stays an integer and
    // fails on range, unlike 1.0 below, which fails on type.
    EXPECT_EQ(message_of(read<Signed>("[0,9223372036854775808]")),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 22");
    EXPECT_EQ(message_of(read<Signed>("[0,1.0]")), "invalid type: floating point `1.0`, expected i64 at line 1 column 6");
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, NestingLimitCountsTheRecordAndSkippedValues) {
    // The record is level 1, so a skipped member may hold 126 more levels.
    const std::string base = R"({"name":"a","port":1,"latency":1,"count":1,"x":)";
    // The record plus 126 levels makes 127, the deepest accepted. With one more, the error falls
    // on the 127th bracket, so its column is the length of base plus 127.
    EXPECT_TRUE(read<Sample>(base + nested(126) + "}"));
    EXPECT_EQ(message_of(read<Sample>(base + nested(127) + "}")),
              "recursion limit exceeded at line 1 column " + std::to_string(base.size() + 127));
    // Deep input is refused without recursing through it.
    EXPECT_EQ(message_of(read<Sample>(base + std::string(1'000'000, '['))),
              "recursion limit exceeded at line 1 column " + std::to_string(base.size() + 127));
}

TEST(JsonTree, UntypedDocumentsAsStrictAsRecords) {
    using namespace std::string_literals;
    auto tree = read_tree(R"( {"a":[1,-2,2.5,"x",null,true],"b":{}} )");
    ASSERT_TRUE(tree) << tree.error().message();
    EXPECT_EQ(tree->dump(), R"({"a":[1,-2,2.5,"x",null,true],"b":{}})");
    // In nlohmann is_number_integer holds for unsigned numbers too, so only this narrower question
    // shows that a non-negative number is stored as unsigned.
    EXPECT_TRUE((*tree)["a"][0].is_number_unsigned());
    EXPECT_TRUE((*tree)["a"][1].is_number_integer());

    struct Case {
        // The s suffix keeps the NUL inside the document; a plain literal turned into a string
        // would end after the 16 characters of the object and be accepted. The NUL itself is the
        // trailing character, at column 17.
        std::string document, message;
    } cases[] = {
        {"{\"theme\":\"dark\"}\0junk"s, "trailing characters at line 1 column 17"},
        {R"({"theme":"dark"} x)", "trailing characters at line 1 column 18"},
        {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
        {R"({"a":{"b":1,"b":1}})", "duplicate field `b` at line 1 column 15"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {nested(128), "recursion limit exceeded at line 1 column 128"},
    };
    for (const auto& c : cases) EXPECT_EQ(message_of(read_tree(c.document)), c.message) << c.document;
    // No record surrounds the brackets here, so the document has all 127 levels to itself.
    EXPECT_TRUE(read_tree(nested(127)));
}

TEST(JsonWriter, RecordsInDeclarationOrderAndBack) {
    EXPECT_EQ(write(kFull), R"({"name":"a","port":80,"tags":["x","y"],"enabled":true,"latency":2.5,"count":7})");
    const Sample bare{"规则\t\x01\"\\", 0, std::nullopt, std::nullopt, 2.0, 0};
    EXPECT_EQ(write(bare), "{\"name\":\"规则\\t\\u0001\\\"\\\\\",\"port\":0,\"tags\":null,\"enabled\":null,"
                           "\"latency\":2.0,\"count\":0}");
    // The third sample sets an empty list apart from a missing one, and its 1.2 shows that the
    // written digits restore the same double.
    for (const Sample& s : {kFull, bare, Sample{"", 1, std::vector<std::string>{}, false, 1.2, 3}}) {
        EXPECT_EQ(*read<Sample>(write(s)), s);
    }
    EXPECT_EQ(write(Outer{std::nullopt, kFull}), std::string(R"({"index":null,"rule":)") + write(kFull) + "}");

    // Generic objects come out sorted; nothing throws on bad UTF-8 or NaN.
    EXPECT_EQ(dump(nlohmann::json{{"success", true}, {"message", "ok"}}), R"({"message":"ok","success":true})");
    // The stray byte becomes U+FFFD and NaN becomes null. Both lose the original value, so they
    // are checked in this direction only, not by reading back.
    EXPECT_EQ(write(Sample{"a\xFF", 0, {}, {}, std::nan(""), 0}),
              "{\"name\":\"a\xEF\xBF\xBD\",\"port\":0,\"tags\":null,\"enabled\":null,\"latency\":null,\"count\":0}");
}

}  // namespace
}  // namespace corvanta::base::json
