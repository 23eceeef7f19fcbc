#include "platform/adapter_library.hpp"

#include <gtest/gtest.h>

#include "base/path_display.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::platform {
namespace {

TEST(WintunLibrary, WorkingDirectoryThenBesideTheProgramThenTwoFoldersAbove) {
    testing::TempFolder folder;
    const auto dir = folder.path();
    const auto work = dir / "work";
    const auto bin = dir / "x" / "y" / "bin";
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(bin);
    const auto prog = bin / "prog";
    // Nowhere: the bare name.
    EXPECT_EQ(locate_wintun_library(work, prog), "wintun.dll");
    EXPECT_EQ(locate_wintun_library(work, std::nullopt), "wintun.dll");
    // Two folders above the program's folder.
    folder.write("x/wintun.dll", "x");
    EXPECT_EQ(locate_wintun_library(work, prog), base::path_display(dir / "x" / "wintun.dll"));
    // Next to the program comes first.
    folder.write("x/y/bin/wintun.dll", "x");
    EXPECT_EQ(locate_wintun_library(work, prog), base::path_display(bin / "wintun.dll"));
    // The working directory's copy comes before both, by its bare name.
    folder.write("work/wintun.dll", "x");
    EXPECT_EQ(locate_wintun_library(work, prog), "wintun.dll");
}

}  // namespace
}  // namespace corvanta::platform
