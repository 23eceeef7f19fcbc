// The version ordering and "version.json" with its built-in floor.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/unicode.hpp"
#include "control/state/version_record.hpp"
#include "support/log_capture.hpp"
#include "support/planted_file.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::control {
namespace {

TEST(VersionRecord, ParseVersionSamples) {
    struct Case {
        std::string_view text;
        ParsedVersion v;
    } cases[] = {
        {"1.6.1", {1, 6, 1}},  {"vv1.7", {1, 7, 0}},    {"V1.6.1", {1, 6, 1}},    {"Vv1.2", {0, 2, 0}},
        {"1.6.1-beta", {1, 6, 0}}, {"1.6.1.9", {1, 6, 1}}, {"+1.+2.3", {1, 2, 3}}, {"1..2", {1, 0, 2}},
        {"-1.2.3", {0, 2, 3}}, {"4294967296.1", {0, 1, 0}}, {"", {0, 0, 0}},    {" \t2.0.0\n", {2, 0, 0}},
        {"4294967295.0.1", {4294967295u, 0, 1}}, {"1.+.2", {1, 0, 2}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.v) << c.text;
    EXPECT_TRUE(is_newer_version("1.10.0", "1.9.9"));
    EXPECT_FALSE(is_newer_version("1.6", "1.6.0"));
    EXPECT_FALSE(is_newer_version("1.6.1", "1.6.1"));
}

// What an update manifest may name as its version: anything else would be
// stored in version.json and shown on the page as it stands.
TEST(VersionRecord, VersionTexts) {
    const std::string longest(64, '1'), too_long(65, '1');
    for (std::string_view ok : std::initializer_list<std::string_view>{"1.7.0", "v2", "V1.6.1-beta.1+7", "1", longest})
        EXPECT_TRUE(is_version_text(ok)) << ok;
    for (std::string_view bad : std::initializer_list<std::string_view>{
             "", " 1.7.0", "1.7.0 ", "v", "beta", "-1.2", "1.7<img src=x>", "1.7\n", "1.7\"", "1.7/..", too_long,
             "vv1.7", "1.7.0\u4e2d"})
        EXPECT_FALSE(is_version_text(bad)) << bad;
}

TEST(VersionRecord, FileLayout) {
    EXPECT_EQ(version_file_text("1.6.1"), "{\n  \"version\": \"1.6.1\",\n  \"updated_at\": \"2026-10-14 15:08:00\"\n}");
    EXPECT_EQ(version_file_text("a\"b"), "{\n  \"version\": \"a\\\"b\",\n  \"updated_at\": \"2026-10-14 15:08:00\"\n}");
}

// The side files' folder is a sub-folder, so that "../version.json" is ours
// too.
class CurrentVersion : public ::testing::Test {
protected:
    CurrentVersion() { std::filesystem::create_directory(work()); }
    std::filesystem::path work() const { return root.path() / "work"; }
    SideFiles side_files() const { return SideFiles{work() / "config.yaml"}; }
    void write_work(std::string_view text) const { root.write("work/version.json", text); }
    void write_parent(std::string_view text) const { root.write("version.json", text); }
    std::string work_file() const { return root.read("work/version.json"); }

    testing::TempFolder root;
};

TEST_F(CurrentVersion, NoFileWritesTheBuiltinVersion) {
    EXPECT_EQ(current_version(side_files()), "1.6.1");
    EXPECT_EQ(work_file(), version_file_text("1.6.1"));
}

TEST_F(CurrentVersion, NewerOrEqualVersionIsKeptUntouched) {
    for (std::string_view v : {"  2.0.0 ", "1.6.1"}) {
        const std::string text = "{\"updated_at\":\"x\",\"version\":\"" + std::string(v) + "\",\"extra\":1}";
        write_work(text);
        EXPECT_EQ(current_version(side_files()), std::string(base::trim(v)));
        EXPECT_EQ(work_file(), text);
    }
}

TEST_F(CurrentVersion, OlderVersionIsRaisedToTheFloor) {
    write_work("{\"version\":\"1.6.0\",\"updated_at\":\"x\"}");
    EXPECT_EQ(current_version(side_files()), "1.6.1");
    EXPECT_EQ(work_file(), version_file_text("1.6.1"));
}

// The upgrade records its version beside the configuration and nowhere else:
// a version.json in the folder above (which others may write) is never read.
TEST_F(CurrentVersion, UnreadableFileTakesTheFloorNotTheParentFolder) {
    for (std::string_view bad : {"{\"version\":\"\",\"updated_at\":\"x\"}", "{\"version\":\"2.0\"}",
                                 "{\"version\":\"2.0\",\"version\":\"2.1\",\"updated_at\":\"x\"}", "not json"}) {
        write_work(bad);
        write_parent("[\"1.9\",\"2026-01-01 00:00:00\"]");
        EXPECT_EQ(current_version(side_files()), "1.6.1") << bad;
        EXPECT_EQ(work_file(), version_file_text("1.6.1")) << bad;
        EXPECT_EQ(root.read("version.json"), "[\"1.9\",\"2026-01-01 00:00:00\"]");
    }
}

// A version.json that another account wrote or could write says nothing: a
// planted 99.0.0 would refuse every real upgrade as not newer. It is not
// read, the floor holds and a file of the service's own replaces it (not
// one that keeps the planter's owner or mode).
TEST_F(CurrentVersion, AFileOthersCouldWriteIsNotRead) {
    const std::string planted = "{\"version\":\"99.0.0\",\"updated_at\":\"x\"}";
    for (const auto& c : testing::planted_ways()) {
        write_work(planted);
        const auto file = work() / "version.json";
        ASSERT_TRUE(testing::plant(file, c));
        testing::LogCapture logs;
        EXPECT_EQ(current_version(side_files()), "1.6.1") << c.name;
        EXPECT_EQ(work_file(), version_file_text("1.6.1")) << c.name;
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid()) << c.name << ": the service's own file, not the planter's";
        EXPECT_EQ(st.st_mode & 0022, 0u) << c.name;
        EXPECT_NE(logs.text("corvanta_core::api_server").find("附属文件 " + file.string() + " 可能出自其他账户"),
                  std::string::npos)
            << c.name << ::testing::PrintToString(logs.records());
    }
}

}  // namespace
}  // namespace corvanta::control
