#include "platform/path_text.hpp"

#include <gtest/gtest.h>

namespace corvanta::platform {
namespace {

TEST(PathText, OnlyValidUtf8PathsHaveAText) {
    EXPECT_EQ(path_to_utf8("/opt/应用/app"), "/opt/应用/app");
    EXPECT_EQ(path_to_utf8(""), "");
    EXPECT_EQ(path_to_utf8("/opt/\xff/app"), std::nullopt);
    EXPECT_EQ(path_to_utf8("/opt/\xc0\xaf"), std::nullopt);      // overlong "/"
    EXPECT_EQ(path_to_utf8("/opt/\xed\xa0\x80"), std::nullopt);  // surrogate
    EXPECT_EQ(path_to_utf8("/opt/\xe4\xb8"), std::nullopt);      // cut short
}

TEST(PathText, LossyTextReplacesWhatIsNotUnicode) {
    EXPECT_EQ(path_to_utf8_lossy("/opt/应用/app"), "/opt/应用/app");
    EXPECT_EQ(path_to_utf8_lossy("/opt/\xff/app"), "/opt/\uFFFD/app");
    EXPECT_EQ(path_to_utf8_lossy("/opt/\xe4\xb8"), "/opt/\uFFFD");
}

TEST(PathText, Utf8TextRoundTrips) {
    for (std::string text : {"/opt/应用/app", "C:\\Program Files\\微信\\WeChat.exe", "", "relative/路径"}) {
        EXPECT_EQ(path_to_utf8(path_from_utf8(text)), text) << text;
    }
}

}  // namespace
}  // namespace corvanta::platform
