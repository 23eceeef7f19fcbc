// Accounts on Linux: user ids, of this process, of a file's owner (through a
// link, the owner of what it leads to) and of a requester's socket.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/accounts.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::platform {
namespace {

TEST(LinuxAccounts, UserIdsOfThisProcessFilesAndRequesters) {
    Accounts& accounts = system_accounts();
    const Account self{std::to_string(::geteuid())};
    EXPECT_EQ(accounts.own(), self);
    EXPECT_EQ(accounts.of_requester(Requester{65534, std::nullopt}), Account{"65534"});
    EXPECT_EQ(accounts.of_requester(Requester{std::nullopt, 77}), std::nullopt);

    testing::TempFolder dir;
    const auto file = dir.write("config.yaml", "x\n");
    EXPECT_EQ(accounts.file_owner(file), self);
    EXPECT_EQ(accounts.file_owner(dir.path() / "missing.yaml"), std::nullopt);
    if (::geteuid() != 0) return;  // only root gives a file away
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    const auto link = dir.path() / "linked.yaml";
    std::filesystem::create_symlink(file, link);
    EXPECT_EQ(accounts.file_owner(file), Account{"65534"});
    EXPECT_EQ(accounts.file_owner(link), Account{"65534"});
}

}  // namespace
}  // namespace corvanta::platform
