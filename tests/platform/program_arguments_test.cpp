#include "platform/program_arguments.hpp"

#include <gtest/gtest.h>

namespace corvanta::platform {
namespace {

TEST(ProgramArguments, Utf16BecomesUtf8AndBrokenTextStaysRefusable) {
    struct Case {
        std::u16string in;
        std::string out;
    };
    const Case cases[] = {
        {u"run", "run"},
        {u"", ""},
        {u"C:\\配置\\config.yaml", "C:\\配置\\config.yaml"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},  // a surrogate pair
        // Unpaired surrogates: U+FFFD in place, then a byte no UTF-8 reader
        // accepts, so the argument cannot pass for a valid one.
        {std::u16string(u"a") + char16_t(0xD800) + u"b", "a\xEF\xBF\xBD" "b\xFF"},
        {std::u16string(1, char16_t(0xDC00)), "\xEF\xBF\xBD\xFF"},
    };
    std::vector<std::u16string_view> views;
    for (const auto& c : cases) views.push_back(c.in);

    auto args = arguments_from_utf16(views);
    ASSERT_EQ(args.argc(), static_cast<int>(std::size(cases)));
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(args.texts()[i], cases[i].out) << i;
}

TEST(ProgramArguments, ArgvIsNullTerminatedAndSurvivesAMove) {
    std::u16string_view in[] = {u"corvanta", u"run"};
    auto first = arguments_from_utf16(in);
    (void)first.argv();
    ProgramArguments args = std::move(first);  // short strings move their bytes
    char** argv = args.argv();
    ASSERT_EQ(args.argc(), 2);
    EXPECT_STREQ(argv[0], "corvanta");
    EXPECT_STREQ(argv[1], "run");
    EXPECT_EQ(argv[2], nullptr);
}

}  // namespace
}  // namespace corvanta::platform
