/*
 * Checks the conversions between paths and UTF-8 text in both directions, with paths that have no
 * valid text built by a helper.
 */
#include "platform/path_text.hpp"

#include <gtest/gtest.h>

#include "support/native_path.hpp"

namespace corvanta::platform {
namespace {

TEST(PathText, OnlyPathsThatAreUnicodeHaveAText) {
    EXPECT_EQ(path_to_utf8(path_from_utf8("/opt/应用/app")), "/opt/应用/app");
    // An empty path does have a text, the empty one, which differs from nullopt.
    EXPECT_EQ(path_to_utf8(std::filesystem::path()), "");
    EXPECT_EQ(path_to_utf8(testing::not_unicode_path("/opt/", "/app")), std::nullopt);
    EXPECT_EQ(path_to_utf8(testing::not_unicode_path("", "")), std::nullopt);
}

TEST(PathText, LossyTextReplacesWhatIsNotUnicode) {
    EXPECT_EQ(path_to_utf8_lossy(path_from_utf8("/opt/应用/app")), "/opt/应用/app");
    EXPECT_EQ(path_to_utf8_lossy(testing::not_unicode_path("/opt/", "/app")), "/opt/\uFFFD/app");
}

TEST(PathText, Utf8TextRoundTrips) {
    // Windows and POSIX spellings must both come back unchanged, separators included.
    for (std::string text : {"/opt/应用/app", "C:\\Program Files\\微信\\WeChat.exe", "", "relative/路径", "D:\\😀\\a.exe"}) {
        EXPECT_EQ(path_to_utf8(path_from_utf8(text)), text) << text;
    }
}

}  // namespace
}  // namespace corvanta::platform
