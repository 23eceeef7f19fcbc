#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace corvanta::base {
namespace {

TEST(Utf8, ValidityAndReplacementTable) {
    struct Case {
        std::string in;
        bool valid;
        std::string lossy;
    };
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", true, "plain"},
        {"中文 ä 𝄞", true, "中文 ä 𝄞"},
        {"\xC0\xAF", false, R + R},                 // overlong lead bytes are never valid
        {"\xE0\x80\xAF", false, R + R + R},         // overlong three-byte form
        {"\xED\xA0\x80", false, R + R + R},         // surrogate
        {"\xF4\x90\x80\x80", false, R + R + R + R}, // above U+10FFFF
        {"a\xE4\xB8", false, "a" + R},              // truncated at the end: one replacement
        {"\xE4\xB8" "b", false, R + "b"},           // broken in the middle
        {"\xFF", false, R},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
    }
}

}  // namespace
}  // namespace corvanta::base
