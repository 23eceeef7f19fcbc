// The one writer of the service's files: the file replaced whole, nothing
// written through a link, no temporary file left behind.
#include "base/replacement_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "base/text_file.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::base {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ReplacementFile, ReplacesWholeAndLeavesNoTemporaryFile) {
    TempFolder dir;
    const auto target = dir.path() / "side.json";
    ASSERT_TRUE(write_file_replacing(target, "first"));
    ASSERT_TRUE(write_file_replacing(target, "second"));
    EXPECT_EQ(dir.read("side.json"), "second");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"side.json"});

    // A refusal just before the rename leaves the file and the folder alone.
    auto file = ReplacementFile::create_beside(target);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("third"));
    auto refused = file->commit(replacement_mode(target), [] { return Result<void>(Error("changed meanwhile")); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "changed meanwhile");
    EXPECT_EQ(dir.read("side.json"), "second");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"side.json"});

    // A file dropped unfinished takes its temporary file with it.
    {
        auto dropped = ReplacementFile::create_beside(target);
        ASSERT_TRUE(dropped);
        ASSERT_TRUE(dropped->write("never"));
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"side.json"});
}

TEST(ReplacementFile, TellsWhatTheRenameDisplaced) {
    TempFolder dir;
    const auto target = dir.path() / "config.yaml";
    auto commit = [&](std::string_view text) {
        auto file = ReplacementFile::create_beside(target);
        EXPECT_TRUE(file && file->write(text));
        return file->commit_and_read_displaced(replacement_mode(target));
    };
    auto none = commit("ours 1\n");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);

    // Someone appends to the file between our last look and the rename: the
    // displaced bytes carry the append.
    auto file = ReplacementFile::create_beside(target);
    ASSERT_TRUE(file && file->write("ours 2\n"));
    std::ofstream(target, std::ios::app | std::ios::binary) << "hand line\n";
    auto displaced = file->commit_and_read_displaced(replacement_mode(target));
    ASSERT_TRUE(displaced);
    EXPECT_EQ(*displaced, std::optional<std::string>("ours 1\nhand line\n"));
    EXPECT_EQ(dir.read("config.yaml"), "ours 2\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.yaml"});
}

// Links planted at the target or at the old fixed temporary name: the link
// is replaced by a file of ours, its target keeps its bytes and mode; the
// mode of a replaced file is kept, a new file is readable by everyone.
TEST(ReplacementFile, NeverWritesThroughALinkAndKeepsTheMode) {
    TempFolder dir;
    const auto victim = dir.write("victim", "secret\n");
    fs::permissions(victim, fs::perms(0600));
    std::error_code ec;
    fs::create_symlink(victim, dir.path() / "linked.yaml", ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    fs::create_symlink(victim, dir.path() / "config.yaml.tmp");
    const auto kept = dir.write("kept.json", "old");
    fs::permissions(kept, fs::perms(0640));

    struct Case {
        const char* name;
        fs::perms mode;
    } cases[] = {
        {"linked.yaml", fs::perms(0644)},
        {"config.yaml", fs::perms(0644)},
        {"kept.json", fs::perms(0640)},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(replace_file_atomically(dir.path() / c.name, "new text\n")) << c.name;
        EXPECT_EQ(dir.read(c.name), "new text\n") << c.name;
        EXPECT_EQ(fs::symlink_status(dir.path() / c.name).type(), fs::file_type::regular) << c.name;
        EXPECT_EQ(fs::status(dir.path() / c.name).permissions(), c.mode) << c.name;
    }
    EXPECT_EQ(dir.read("victim"), "secret\n");
    EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0600));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "config.yaml.tmp"));
}

// What start-up removes is only what a killed writer of the target left: a
// link or a folder named alike is not ours, nor is another user's file
// (made when the test runs as root).
TEST(ReplacementFile, StaleRemovalSparesLinksFoldersAndOtherUsersFiles) {
    TempFolder dir;
    const auto victim = dir.write("victim", "kept");
    dir.write("config.yaml.0000000000000001.tmp", "stale");
    fs::create_symlink(victim, dir.path() / "config.yaml.0000000000000002.tmp");
    fs::create_directory(dir.path() / "config.yaml.0000000000000003.tmp");
    fs::permissions(dir.path(), fs::perms::all);
    const std::string others = (dir.path() / "config.yaml.0000000000000004.tmp").string();
    const bool other_user =
        std::system(("setpriv --reuid=65534 --regid=65534 --clear-groups touch '" + others + "' 2>/dev/null").c_str()) == 0;

    EXPECT_EQ(ReplacementFile::remove_stale(dir.path() / "config.yaml"),
              std::vector<fs::path>{dir.path() / "config.yaml.0000000000000001.tmp"});
    std::vector<std::string> left = {"config.yaml.0000000000000002.tmp", "config.yaml.0000000000000003.tmp"};
    if (other_user) left.push_back("config.yaml.0000000000000004.tmp");
    left.push_back("victim");
    EXPECT_EQ(names_in(dir.path()), left);
    EXPECT_EQ(dir.read("victim"), "kept");
}

}  // namespace
}  // namespace corvanta::base
