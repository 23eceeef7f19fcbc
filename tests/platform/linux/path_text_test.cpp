// Linux paths are bytes: only those that are valid UTF-8 have a text.
#include "platform/path_text.hpp"

#include <gtest/gtest.h>

namespace corvanta::platform {
namespace {

TEST(LinuxPathText, BytesThatAreNotUtf8HaveNoText) {
    EXPECT_EQ(path_to_utf8("/opt/应用/app"), "/opt/应用/app");
    EXPECT_EQ(path_to_utf8("/opt/\xff/app"), std::nullopt);
    EXPECT_EQ(path_to_utf8("/opt/\xc0\xaf"), std::nullopt);      // overlong "/"
    EXPECT_EQ(path_to_utf8("/opt/\xed\xa0\x80"), std::nullopt);  // surrogate
    EXPECT_EQ(path_to_utf8("/opt/\xe4\xb8"), std::nullopt);      // cut short
    EXPECT_EQ(path_to_utf8_lossy("/opt/\xe4\xb8"), "/opt/\uFFFD");  // one replacement for the cut sequence
}

}  // namespace
}  // namespace corvanta::platform
