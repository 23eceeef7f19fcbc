/*
 * Covers the settings record from three sides: the compact and indented text written for it, the
 * strict reader of that text, and loading and saving a real file. The reader reports an error for
 * bad text, while loading turns the same trouble into a default record and saving tells its caller
 * whether it worked. The file tests run on a fixture that googletest builds anew for each one, so
 * a file left by one test is not seen through another's object.
 */
#include "health/failover_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_folder.hpp"

namespace corvanta::health {
namespace {

namespace fs = std::filesystem;

class SettingsFile : public ::testing::Test {
protected:
    // Puts raw bytes in place without going through the save function, so tests can plant content
    // that saving would not produce.
    void write(std::string_view bytes) { folder_.write("failover_settings.json", bytes); }
    std::string read() { return folder_.read("failover_settings.json"); }
    // Must stay declared ahead of the two paths: members are initialised in declaration order, and
    // `dir_` is taken from this folder, then `file_` from `dir_`.
    testing::TempFolder folder_;
    const fs::path dir_ = folder_.path();
    const fs::path file_ = dir_ / "failover_settings.json";
};

// Differs from the defaults in every field but `auto_ping`, so a load that fell back to defaults
// cannot pass for a successful one.
const FailoverSettings kCustom{false, true, 60, "priority_order", 3000};

TEST(FailoverSettingsJson, DefaultsAndBothWrittenLayouts) {
    const FailoverSettings d;
    EXPECT_EQ(d, (FailoverSettings{true, true, 15, "lowest_latency", 2000}));
    EXPECT_EQ(failover_settings_json(d),
              R"({"enabled":true,"auto_ping":true,"check_interval_secs":15,"strategy":"lowest_latency","timeout_ms":2000})");
    EXPECT_EQ(failover_settings_file_text(kCustom),
              "{\n"
              "  \"enabled\": false,\n"
              "  \"auto_ping\": true,\n"
              "  \"check_interval_secs\": 60,\n"
              "  \"strategy\": \"priority_order\",\n"
              "  \"timeout_ms\": 3000\n"
              "}");
    FailoverSettings odd = d;
    // Non-ASCII text goes out unchanged as UTF-8, while the quote, the backslash and the line
    // break are escaped. In the raw literal below, `\n` is two characters.
    odd.strategy = "最快\"\\\n";
    EXPECT_EQ(failover_settings_json(odd),
              R"({"enabled":true,"auto_ping":true,"check_interval_secs":15,"strategy":"最快\"\\\n","timeout_ms":2000})");
}

TEST(FailoverSettingsJson, ReaderAcceptsCompleteRecordsOnly) {
    struct Case {
        const char* text;
        std::optional<FailoverSettings> want;
    };
    // A record may be an object with keys in any order, or an array of exactly five values in
    // field order. Unknown keys are skipped, but a missing or repeated key is an error. Types are
    // strict: 1 is no boolean, and 2000.0 and 1e3 are no integers even though their values are
    // whole. 18446744073709551615 is the largest 64-bit unsigned value and still fits. After the
    // record, only whitespace may follow.
    const Case cases[] = {
        {R"({"timeout_ms":3000,"strategy":"priority_order","check_interval_secs":60,"auto_ping":true,"enabled":false})", kCustom},
        {R"([false,true,60,"priority_order",3000])", kCustom},
        {R"({"enabled":false,"auto_ping":true,"check_interval_secs":60,"strategy":"priority_order","timeout_ms":3000,"extra":{"a":[1,2]}})", kCustom},
        {" \t\r\n[false,true,60,\"priority_order\",3000]\n\n  ", kCustom},
        {R"([true,true,15,"",2000])", FailoverSettings{true, true, 15, "", 2000}},
        {R"([true,true,18446744073709551615,"x",0])", FailoverSettings{true, true, UINT64_MAX, "x", 0}},
        // invalid ones
        {R"({"enabled":false,"auto_ping":true,"check_interval_secs":60,"strategy":"priority_order"})", std::nullopt},
        {R"({"enabled":1,"auto_ping":true,"check_interval_secs":60,"strategy":"p","timeout_ms":3000})", std::nullopt},
        {R"({"enabled":true,"auto_ping":true,"check_interval_secs":60,"strategy":"p","timeout_ms":2000.0})", std::nullopt},
        {R"({"enabled":true,"auto_ping":true,"check_interval_secs":1e3,"strategy":"p","timeout_ms":2000})", std::nullopt},
        {R"({"enabled":true,"auto_ping":true,"check_interval_secs":-1,"strategy":"p","timeout_ms":2000})", std::nullopt},
        {R"({"enabled":true,"enabled":true,"auto_ping":true,"check_interval_secs":1,"strategy":"p","timeout_ms":2000})", std::nullopt},
        {R"([false,true,60,"priority_order"])", std::nullopt},
        {R"([false,true,60,"priority_order",3000,1])", std::nullopt},
        {R"([false,true,60,"priority_order",3000]{})", std::nullopt},
        {R"([false,true,60,"priority_order",3000] x)", std::nullopt},
        {R"([false,true,60,5,3000])", std::nullopt},
        {R"("settings")", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = read_failover_settings(c.text);
        if (c.want) {
            // Stops the test before the next line dereferences a result that holds an error.
            ASSERT_TRUE(got) << c.text << ": " << got.error().message();
            EXPECT_EQ(*got, *c.want) << c.text;
        } else {
            EXPECT_FALSE(got) << c.text;
        }
    }
}

TEST_F(SettingsFile, MissingFileGivesDefaultsAndIsNotCreated) {
    EXPECT_EQ(load_failover_settings(file_), FailoverSettings{});
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(SettingsFile, SaveThenLoadRoundTrips) {
    // Zero and UINT64_MAX come back unchanged, so neither saving nor loading clamps the numbers.
    // Each round overwrites the file of the round before, and the text examined afterwards is that
    // of the last record.
    for (const auto& s : {kCustom, FailoverSettings{}, FailoverSettings{true, false, 0, "第一个\t", UINT64_MAX}}) {
        ASSERT_TRUE(save_failover_settings(s, file_));
        EXPECT_EQ(load_failover_settings(file_), s);
    }
    const std::string text = read();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);  // seven lines, no final break
    EXPECT_NE(text.back(), '\n');
}

TEST_F(SettingsFile, UnreadableContentGivesTheWholeDefaultRecord) {
    // Where a field can be read, such as `enabled` false in the second text, it differs from the
    // default. A loader that kept the good fields and filled in the rest would therefore fail
    // here.
    const char* bad[] = {
        "",
        R"({"enabled":false,"auto_ping":false,"check_interval_secs":5,"strategy":"x"})",  // four keys
        R"({"enabled":false,"auto_ping":true,"check_interval_secs":5,"strategy":"x","timeout_ms":1}{})",
        "[false,true,60,\"priority\xE9order\",3000]",  // a Latin-1 byte, not UTF-8
    };
    for (const char* text : bad) {
        write(text);
        EXPECT_EQ(load_failover_settings(file_), FailoverSettings{}) << text;
    }
}

TEST_F(SettingsFile, ExtraKeyLoadsAndTheNextSaveDropsIt) {
    write(R"({"enabled":false,"auto_ping":true,"check_interval_secs":60,"strategy":"priority_order","timeout_ms":3000,"theme":"dark"})"
          "\r\n  \n");
    const auto loaded = load_failover_settings(file_);
    EXPECT_EQ(loaded, kCustom);
    // Saving writes the file anew from the record, which has no place for "theme"; the trailing
    // blank lines go as well, leaving exactly the canonical text.
    ASSERT_TRUE(save_failover_settings(loaded, file_));
    EXPECT_EQ(read(), failover_settings_file_text(kCustom));
}

TEST_F(SettingsFile, SaveIntoReadOnlyFileIsRefusedAndSaysSo) {
    ASSERT_TRUE(save_failover_settings(kCustom, file_));
    const std::string before = read();
    // Left alone by its mode, root or not (root could write it anyway).
    fs::permissions(file_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Saves a record different from the stored one, so unchanged content proves that nothing was
    // written.
    EXPECT_FALSE(save_failover_settings(FailoverSettings{}, file_));
    EXPECT_EQ(read(), before);
}

TEST_F(SettingsFile, UnwritablePathsAreReported) {
    // Saving does not create missing parent folders; it fails and leaves the disk as it was.
    EXPECT_FALSE(save_failover_settings(kCustom, dir_ / "no-such-folder" / "failover_settings.json"));
    EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));

    fs::create_directories(file_);  // a folder where the file should be: not writable even for root
    EXPECT_FALSE(save_failover_settings(kCustom, file_));
    EXPECT_TRUE(fs::is_directory(file_));
    EXPECT_EQ(load_failover_settings(file_), FailoverSettings{});
}

}  // namespace
}  // namespace corvanta::health
