// The Linux back end of foreign_write on real files: what stat reports
// reaches the decisions, links are followed, and the finding says where and
// what to do.
#include "platform/file_trust.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_folder.hpp"

namespace corvanta::platform {
namespace {

using testing::TempFolder;

TEST(ForeignWrite, ModesOfTheFileAndItsFolder) {
    struct Case {
        const char* name;
        mode_t folder_mode;
        std::optional<mode_t> file_mode;  // none: no file
        bool found;
        const char* where;  // "file" or "folder"
    } cases[] = {
        {"0644 in 0755", 0755, 0644, false, ""},
        {"0666", 0755, 0666, true, "file"},
        {"0644 in 0777", 0777, 0644, true, "folder"},
        {"0644 in sticky 1777", 01777, 0644, false, ""},
        {"no file in sticky 1777", 01777, std::nullopt, true, "folder"},
        {"no file in 0755", 0755, std::nullopt, false, ""},
    };
    for (const auto& c : cases) {
        TempFolder dir;
        const auto folder = dir.path() / "conf";
        std::filesystem::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
        const auto file = folder / "config.yaml";
        if (c.file_mode) {
            dir.write("conf/config.yaml", "tun: {}\n");
            ASSERT_EQ(::chmod(file.c_str(), *c.file_mode), 0);
        }
        const auto found = foreign_write(file);
        ASSERT_EQ(found.has_value(), c.found) << c.name << ": " << (found ? found->why : "");
        if (!found) continue;
        const auto where = std::string(c.where) == "file" ? file : folder;
        EXPECT_EQ(found->where, where) << c.name;
        EXPECT_NE(found->why.find("(o+w)"), std::string::npos) << c.name << ": " << found->why;
        EXPECT_NE(found->remedy.find("chmod go-w '" + where.string() + "'"), std::string::npos) << found->remedy;
    }
}

// Whoever may rename a folder on the way can put another one, with another
// file, in its place: a folder above counts as the file's own does.
TEST(ForeignWrite, TheFoldersAboveCountToo) {
    struct Case {
        const char* name;
        mode_t above_mode;
        bool found;
    } cases[] = {
        {"0755 above", 0755, false},
        {"0777 above", 0777, true},
        // Others may add to it, but not rename a trusted owner's folder.
        {"sticky 1777 above", 01777, false},
    };
    for (const auto& c : cases) {
        TempFolder dir;
        const auto above = dir.path() / "shared";
        dir.write("shared/conf/config.yaml", "tun: {}\n");
        ASSERT_EQ(::chmod(above.c_str(), c.above_mode), 0);
        ASSERT_EQ(::chmod((above / "conf").c_str(), 0755), 0);
        const auto found = foreign_write(above / "conf/config.yaml");
        ASSERT_EQ(found.has_value(), c.found) << c.name << ": " << (found ? found->why : "");
        if (!found) continue;
        EXPECT_EQ(found->where, above) << c.name;
        EXPECT_NE(found->why.find("(o+w)"), std::string::npos) << c.name << ": " << found->why;
    }
}

// A link in a folder that anyone may write can be replaced, whatever it
// points at; a link of a trusted owner in a sticky folder cannot.
TEST(ForeignWrite, TheFolderOfALinkCountsToo) {
    TempFolder dir;
    dir.write("safe/config.yaml", "tun: {}\n");
    for (const char* sub : {"open", "sticky"}) std::filesystem::create_directory(dir.path() / sub);
    ASSERT_EQ(::chmod((dir.path() / "open").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((dir.path() / "sticky").c_str(), 01777), 0);
    for (const char* sub : {"open", "sticky"})
        std::filesystem::create_symlink(dir.path() / "safe/config.yaml", dir.path() / sub / "config.yaml");

    const auto open = foreign_write(dir.path() / "open/config.yaml");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->where, dir.path() / "open");
    EXPECT_FALSE(foreign_write(dir.path() / "sticky/config.yaml"));
    EXPECT_FALSE(foreign_write(dir.path() / "safe/config.yaml"));

    if (::geteuid() != 0) GTEST_SKIP() << "giving the link to another account needs root";
    ASSERT_EQ(::lchown((dir.path() / "sticky/config.yaml").c_str(), 65534, 65534), 0);
    const auto planted = foreign_write(dir.path() / "sticky/config.yaml");
    ASSERT_TRUE(planted);
    EXPECT_EQ(planted->where, dir.path() / "sticky");
}

// A side file beside the configuration: trusted only when an account that
// the configuration's check trusts made it, and others cannot change it. Its
// owner is no reason to trust it, unlike the configuration's own.
TEST(ForeignWriteBeside, TheOwnerMustBeTrustedForTheConfiguration) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        mode_t folder_mode;
        std::optional<mode_t> file_mode;  // none: no file
        uid_t file_owner;                 // 0: this test's account
        bool needs_root;
        bool found;
        const char* why;
    } cases[] = {
        {"ours, 0644", 0755, 0644, 0, false, false, ""},
        {"no file", 0755, std::nullopt, 0, false, false, ""},
        {"ours, 0666", 0755, 0666, 0, false, true, "(o+w)"},
        {"no file in a sticky folder", 01777, std::nullopt, 0, false, true, "尚不存在"},
        {"ours in a sticky folder", 01777, 0644, 0, false, false, ""},
        {"another account's in a sticky folder", 01777, 0644, 65534, true, true, "不受信任的账户"},
        {"another account's, 0644", 0755, 0644, 65534, true, true, "不受信任的账户"},
    };
    for (const auto& c : cases) {
        if (c.needs_root && !root) continue;  // giving a file away needs root
        TempFolder dir;
        const auto folder = dir.path() / "conf";
        dir.write("conf/config.yaml", "tun: {}\n");
        ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
        const auto side = folder / "theme.json";
        if (c.file_mode) {
            dir.write("conf/theme.json", "{}");
            ASSERT_EQ(::chmod(side.c_str(), *c.file_mode), 0);
            if (c.file_owner != 0) ASSERT_EQ(::chown(side.c_str(), c.file_owner, c.file_owner), 0);
        }
        EXPECT_FALSE(foreign_write(folder / "config.yaml")) << c.name << ": the configuration itself passes";
        const auto found = foreign_write_beside(side, folder / "config.yaml");
        ASSERT_EQ(found.has_value(), c.found) << c.name << ": " << (found ? found->why : "");
        if (found) EXPECT_NE(found->why.find(c.why), std::string::npos) << c.name << ": " << found->why;
    }
}

// A folder on the way that belongs to an account the configuration does not
// trust: that account may put anything there.
TEST(ForeignWriteBeside, AFolderOfAnotherAccountIsFound) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder away needs root";
    TempFolder dir;
    dir.write("conf/config.yaml", "tun: {}\n");
    dir.write("other/theme.json", "{}");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown((dir.path() / "other").c_str(), 65534, 65534), 0);
    const auto found = foreign_write_beside(dir.path() / "other/theme.json", dir.path() / "conf/config.yaml");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->where, dir.path() / "other");
    EXPECT_NE(found->why.find("不受信任的账户"), std::string::npos) << found->why;
}

}  // namespace
}  // namespace corvanta::platform
