/*
 * Covers turning UTF-16 image paths and process entry names into UTF-8 names. Paths are strict: a
 * last component that is absent or not valid Unicode gives unknown.exe. Entry names are lenient
 * and get U+FFFD for a bad unit. The two base conversions differ in the same way, and two pids
 * have fixed names without an image.
 */
#include "sniffer/image_name.hpp"

#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace corvanta::sniffer {
namespace {

TEST(ImageName, FileNameOfImagePath) {
    // Either slash separates, and one at the end is ignored; a bare drive, a final .. or an empty
    // path leaves no name.
    const std::pair<std::u16string, std::string> cases[] = {
        {u"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", "chrome.exe"},
        {u"C:/Tools/curl.exe", "curl.exe"},
        {u"\\\\?\\C:\\Windows\\System32\\svchost.exe", "svchost.exe"},
        {u"D:\\微信\\WeChat.exe", "WeChat.exe"},
        {u"D:\\应用\\网易云音乐.exe", "网易云音乐.exe"},
        {u"C:\\Apps\\\U0001F600.exe", "\U0001F600.exe"},
        {u"C:\\dir\\", "dir"},
        {u"C:\\", "unknown.exe"},
        {u"C:", "unknown.exe"},
        {u"C:\\dir\\..", "unknown.exe"},
        {u"", "unknown.exe"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(image_file_name(path), name);

    // A lone surrogate in the name is not Unicode text; in a folder it does
    // not matter.
    std::u16string bad = u"C:\\x\\a";
    bad += char16_t(0xD800);
    bad += u".exe";
    EXPECT_EQ(image_file_name(bad), "unknown.exe");
    std::u16string bad_dir = u"C:\\";
    bad_dir += char16_t(0xDC00);
    bad_dir += u"\\ok.exe";
    EXPECT_EQ(image_file_name(bad_dir), "ok.exe");
}

TEST(ImageName, ToolhelpExeNameStopsAtZeroAndAtMaxPath) {
    std::vector<char16_t> entry(260, u'\0');
    const std::u16string name = u"explorer.exe";
    std::copy(name.begin(), name.end(), entry.begin());
    // The name fills indexes 0 to 11 and entry[12] is zero, so reading must stop there and not
    // just trim zeros from the end.
    entry[20] = u'x';  // left over from a longer name of an earlier entry
    EXPECT_EQ(toolhelp_exe_name(entry), "explorer.exe");

    // No terminator: at most 260 units are read.
    std::vector<char16_t> full(300, u'a');
    EXPECT_EQ(toolhelp_exe_name(full), std::string(260, 'a'));

    // Invalid sequences are replaced, not dropped.
    std::vector<char16_t> odd = {u'a', char16_t(0xDC01), u'b', 0};
    EXPECT_EQ(toolhelp_exe_name(odd), "a\uFFFDb");
}

TEST(ImageName, Utf16Conversion) {
    EXPECT_EQ(base::utf16_to_utf8(u"h\u00e9\u4e2d\U0001F600"), "h\u00e9\u4e2d\U0001F600");
    std::u16string trailing_high = u"a";
    // A high surrogate needs a low one after it; at the end of the text the strict conversion
    // fails as a whole, while the lossy one keeps the "a".
    trailing_high += char16_t(0xD83D);
    EXPECT_EQ(base::utf16_to_utf8(trailing_high), std::nullopt);
    EXPECT_EQ(base::utf16_to_utf8_lossy(trailing_high), "a\uFFFD");
}

TEST(ImageName, PseudoProcesses) {
    EXPECT_EQ(pseudo_process_info(0), (proto::ProcessInfo{"System Idle Process", std::nullopt, std::nullopt, 0}));
    EXPECT_EQ(pseudo_process_info(4), (proto::ProcessInfo{"System", std::nullopt, std::nullopt, 4}));
    EXPECT_EQ(pseudo_process_info(8), std::nullopt);
}

}  // namespace
}  // namespace corvanta::sniffer
