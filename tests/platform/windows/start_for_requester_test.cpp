// A program started on behalf of another process runs with a copy of that
// process's access token, never with ours: here the requester is this test
// program, whose token the child must then carry.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/process_start.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::platform {
namespace {

TEST(StartDetachedFor, TheRequestersTokenStartsTheProgram) {
    testing::TempFolder dir;
    const auto mark = dir.path() / "started";
    Requester us;
    us.pid = ::GetCurrentProcessId();
    auto pid = start_detached_for(us, "C:\\windows\\system32\\cmd.exe", {"/c", "echo started> " + mark.string()});
    ASSERT_TRUE(pid) << pid.error().report();
    for (int i = 0; i < 500 && !std::filesystem::exists(mark); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(std::filesystem::exists(mark));
}

TEST(StartDetachedFor, AnUnknownRequesterStartsNothing) {
    EXPECT_EQ(start_detached_for(Requester{}, "C:\\windows\\system32\\cmd.exe", {}).error().message(),
              "无法确定发起请求的进程");
    Requester gone;
    gone.pid = 0xFFFFFFF0u;  // no such process
    EXPECT_FALSE(start_detached_for(gone, "C:\\windows\\system32\\cmd.exe", {"/c", "exit"}));
}

}  // namespace
}  // namespace corvanta::platform
