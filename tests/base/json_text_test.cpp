// The light writer must write exactly the bytes of the nlohmann-based writer:
// route files switch between the two without a reply changing.
#include "base/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.hpp"

namespace corvanta::base::json {
namespace {

// Tree holds this both in an optional vector and directly, so a record is written as an array
// element and as a plain member.
struct Leaf {
    std::string name;
    std::optional<double> score;
};

constexpr auto json_record(Tag<Leaf>) {
    return record<Leaf>("Leaf", field<&Leaf::name>("name"), field<&Leaf::score>("score"));
}

// The cases below fill this by position, so moving or inserting a member shifts their
// initialisers.
struct Tree {
    bool on = false;
    // An eight-bit integer is a character type in C++; -128 and 127 must still come out as
    // numbers.
    std::int8_t small = 0;
    std::int64_t big = 0;
    std::uint64_t count = 0;
    double ratio = 0;
    std::string text;
    std::optional<std::string> note;
    std::vector<std::uint16_t> ports;
    std::optional<std::vector<Leaf>> leaves;
    Leaf first;
};

constexpr auto json_record(Tag<Tree>) {
    return record<Tree>("Tree", field<&Tree::on>("on"), field<&Tree::small>("small"), field<&Tree::big>("big"),
                        field<&Tree::count>("count"), field<&Tree::ratio>("ratio"), field<&Tree::text>("text"),
                        field<&Tree::note>("note"), field<&Tree::ports>("ports"), field<&Tree::leaves>("leaves"),
                        field<&Tree::first>("first"));
}

TEST(JsonText, RecordsComeOutAsTheNlohmannWriterWritesThem) {
    const double inf = std::numeric_limits<double>::infinity();
    // Values where two writers could differ: integer limits, control characters, an empty vector
    // against an absent one, -0.0, and 1.0 / 3, which needs many digits. 0xFF never occurs in
    // UTF-8, and 0xC3 followed by a space is a sequence cut short. JSON has no NaN or infinity,
    // for which nlohmann writes null.
    const Tree cases[] = {
        {},
        {true, -128, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(), 0.1,
         "规则\t\x01\"\\/\x7f", "n", {0, 80, 65535}, std::vector<Leaf>{}, {"x", 2.5}},
        {false, 127, -1, 7, 1e300, "bad \xFF\xC3 utf-8", std::nullopt, {}, std::vector<Leaf>{{"a", std::nullopt}, {"b", -0.0}},
         {"", 1.0 / 3}},
        {false, 0, 0, 0, std::nan(""), "", std::nullopt, {}, std::nullopt, {"inf", inf}},
        {false, 0, 0, 0, -inf, "\n", std::nullopt, {}, std::nullopt, {"", 123456789.0}},
    };
    // The expected bytes are whatever write() gives, so this proves agreement, not a fixed format.
    for (const auto& c : cases) EXPECT_EQ(text(c), write(c));
}

TEST(JsonText, GenericValuesKeepTheOrderTheyAreWrittenIn) {
    TextWriter out;
    out.begin_object()
        .key("success").value(true)
        .key("list").begin_array().value(1).value(-2).value("s").null().begin_object().end_object().end_array()
        .key("empty").begin_array().end_array()
        .key("nested").begin_object().key("z").value(std::uint64_t{3}).key("a").value(0.5).end_object()
        .key("k\"ey").value(std::string("v"))
        .end_object();
    // ordered_json keeps insertion order, so "z" stays before "a"; plain json would sort them.
    // Braces holding only pairs that start with a string become an object, others an array, which
    // is why the empty ones are spelled out.
    nlohmann::ordered_json expected{{"success", true},
                                    {"list", {1, -2, "s", nullptr, nlohmann::ordered_json::object()}},
                                    {"empty", nlohmann::ordered_json::array()},
                                    {"nested", {{"z", 3u}, {"a", 0.5}}},
                                    {"k\"ey", "v"}};
    EXPECT_EQ(out.take(), dump(expected));

    // After take() the writer starts over.
    EXPECT_EQ(out.begin_array().value(false).end_array().take(), "[false]");
}

}  // namespace
}  // namespace corvanta::base::json
