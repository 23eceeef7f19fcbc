// Windows paths are UTF-16: only those without unpaired surrogates have a text.
#include "platform/path_text.hpp"

#include <gtest/gtest.h>

namespace corvanta::platform {
namespace {

TEST(WindowsPathText, UnpairedSurrogatesHaveNoText) {
    EXPECT_EQ(path_to_utf8(std::filesystem::path(L"C:\\\x5E94\x7528\\a.exe")), "C:\\应用\\a.exe");
    EXPECT_EQ(path_to_utf8(std::filesystem::path(L"C:\\\xD83D\xDE00.exe")), "C:\\😀.exe");
    EXPECT_EQ(path_to_utf8(std::filesystem::path(L"C:\\\xD83D.exe")), std::nullopt);  // high half alone
    EXPECT_EQ(path_to_utf8(std::filesystem::path(L"C:\\\xDE00.exe")), std::nullopt);  // low half alone
    EXPECT_EQ(path_to_utf8(std::filesystem::path(L"C:\\a\xD83D")), std::nullopt);     // cut short
}

TEST(WindowsPathText, Utf8TextBecomesUtf16) {
    EXPECT_EQ(path_from_utf8("C:\\微信\\😀.exe").native(), std::wstring(L"C:\\\x5FAE\x4FE1\\\xD83D\xDE00.exe"));
}

}  // namespace
}  // namespace corvanta::platform
