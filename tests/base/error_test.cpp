/*
 * Checks how an error grows, prints and travels. An Error starts as its root cause and each
 * context call wraps a new outermost message around it, so chain() and the report read from the
 * outside in. Small functions returning Result then carry a failure upward through the macros.
 */
#include "base/result.hpp"

#include <gtest/gtest.h>

namespace corvanta::base {
namespace {

TEST(ErrorReport, FormatsChainByCauseCount) {
    struct Case {
        std::vector<std::string> chain;  // outermost first
        std::string expected;
    };
    const Case cases[] = {
        {{"only"}, "Error: only"},
        {{"outer", "root"}, "Error: outer\n\nCaused by:\n    root"},
        {{"outer", "mid", "root"}, "Error: outer\n\nCaused by:\n    0: mid\n    1: root"},
        {{"outer", "line1\nline2"}, "Error: outer\n\nCaused by:\n    line1\n    line2"},
        {{"o", "a\nb", "c"}, "Error: o\n\nCaused by:\n    0: a\n       b\n    1: c"},
    };
    for (const auto& c : cases) {
        Error e(c.chain.back());
        // Walks outward from the root, since the last context added becomes the head: for outer,
        // mid, root the error starts as root, then gains mid, then outer.
        for (auto it = c.chain.rbegin() + 1; it != c.chain.rend(); ++it) e.context(*it);
        EXPECT_EQ(e.report(), c.expected);
        EXPECT_EQ(e.chain(), c.chain);
    }
}

TEST(ErrorReport, TenOrMoreCausesStayRightAligned) {
    Error e("root");
    // Eleven contexts over the root make one headline and eleven causes numbered 0 to 10, so 9
    // needs an extra space to line up with 10.
    for (int i = 0; i < 11; ++i) e.context("c");
    auto text = e.debug();
    EXPECT_NE(text.find("\n    9: c\n   10: root"), std::string::npos) << text;
}

TEST(ErrorFromErrno, CarriesOsText) {
    auto e = Error::from_errno(2);
    EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
}

Result<int> parse_positive(int v) {
    if (v <= 0) return Error("not positive");
    return v;
}

Result<int> doubled(int v) {
    CV_TRY_ASSIGN(int x, parse_positive(v).context("checking input"));
    return x * 2;
}

Result<void> check(int v) {
    // Discards the int; only a failure crosses into the void result.
    CV_TRY(doubled(v));
    return {};
}

TEST(ResultPropagation, ContextWrapsOnlyErrors) {
    EXPECT_EQ(*doubled(4), 8);
    auto r = doubled(-1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"checking input", "not positive"}));
    EXPECT_TRUE(check(1));
    EXPECT_FALSE(check(0));
}

// A value whose unary & means something else (a COM pointer hands out the
// address of its raw pointer): -> still reaches the value itself.
struct OwnAddressOf {
    int field = 0;
    int* operator&() { return &field; }
    const int* operator&() const { return &field; }
};

TEST(ResultAccess, ArrowReachesAValueThatOverloadsAddressOf) {
    // An arrow built on plain & would get an int* here, which has no member to reach, so this
    // would not even compile.
    Result<OwnAddressOf> r = OwnAddressOf{7};
    EXPECT_EQ(r->field, 7);
    const Result<OwnAddressOf>& c = r;
    EXPECT_EQ(c->field, 7);
}

}  // namespace
}  // namespace corvanta::base
