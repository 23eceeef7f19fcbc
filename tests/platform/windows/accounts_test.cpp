// Accounts on Windows, for real: the user of this process's token, of a file
// this process made, and of the process a connection belongs to, as SIDs.
// Under Wine every process runs as one made-up user, so this shows that the
// calls work and agree, not that two users are told apart.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/accounts.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::platform {
namespace {

TEST(WindowsAccounts, SidsOfThisProcessItsFilesAndItself) {
    Accounts& accounts = system_accounts();
    const auto self = accounts.own();
    ASSERT_TRUE(self);
    EXPECT_TRUE(self->id.starts_with("S-1-")) << self->id;
    EXPECT_EQ(accounts.of_requester(Requester{std::nullopt, static_cast<std::uint32_t>(::GetCurrentProcessId())}),
              self);
    EXPECT_EQ(accounts.of_requester(Requester{1000, std::nullopt}), std::nullopt);

    testing::TempFolder dir;
    const auto owner = accounts.file_owner(dir.write("config.yaml", "x\n"));
    ASSERT_TRUE(owner);
    EXPECT_TRUE(owner->id.starts_with("S-1-")) << owner->id;
    EXPECT_EQ(accounts.file_owner(dir.path() / "missing.yaml"), std::nullopt);
}

}  // namespace
}  // namespace corvanta::platform
