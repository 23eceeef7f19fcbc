// A replaced file keeps its owner and group, so that whoever owned it may
// still edit it (config.yaml's owner may change the routing); what stood at
// the name as a link is replaced by a file of ours. Giving a file away needs
// root.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/replacement_file.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::base {
namespace {

namespace fs = std::filesystem;

struct stat owner_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

TEST(ReplacementFileOwner, AReplacedFileKeepsItsOwnerALinkDoesNot) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root gives a file away";
    testing::TempFolder dir;
    const auto file = dir.write("config.yaml", "old\n");
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(write_file_replacing(file, "new\n"));
    EXPECT_EQ(dir.read("config.yaml"), "new\n");
    EXPECT_EQ(owner_of(file).st_uid, 65534u);
    EXPECT_EQ(owner_of(file).st_gid, 65534u);

    const auto target = dir.write("elsewhere", "x\n");
    const auto link = dir.path() / "linked.yaml";
    fs::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(write_file_replacing(link, "new\n"));
    EXPECT_EQ(owner_of(link).st_uid, ::geteuid());
    EXPECT_EQ(owner_of(target).st_uid, ::geteuid());
}

}  // namespace
}  // namespace corvanta::base
