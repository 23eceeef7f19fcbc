#include "platform/process_runner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/linux/unique_fd.hpp"

namespace corvanta::platform {
namespace {

TEST(ProcessRunner, CollectsOutputAndExitCode) {
    auto runner = make_process_runner();
    auto out = runner->run({"sh", {"-c", "echo out; echo err >&2; exit 3"}});
    ASSERT_TRUE(out) << out.error().debug();
    EXPECT_EQ(out->exit_code, 3);
    EXPECT_EQ(out->stdout_text, "out\n");
    EXPECT_EQ(out->stderr_text, "err\n");
}

TEST(ProcessRunner, ArgumentsArePassedWithoutAShell) {
    auto out = make_process_runner()->run({"printf", {"%s|", "a b", "$HOME", "*"}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_text, "a b|$HOME|*|");
}

TEST(ProcessRunner, LargeOutputOnBothStreamsDoesNotDeadlock) {
    auto out = make_process_runner()->run(
        {"sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero"}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_text.size(), 600000u);
    EXPECT_EQ(out->stderr_text.size(), 300000u);
}

TEST(ProcessRunner, MissingProgramIsAStartFailure) {
    auto out = make_process_runner()->run({"corvanta-no-such-program", {}});
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().message().find("os error 2"), std::string::npos) << out.error().message();
}

TEST(ProcessRunner, SignalEndIsMinusOne) {
    auto out = make_process_runner()->run({"sh", {"-c", "kill -9 $$"}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, -1);
}

TEST(ProcessRunner, ChildInheritsNoDescriptorOfOurs) {
    // A descriptor without close-on-exec, as Asio leaves its sockets.
    UniqueFd fd(::open("/dev/null", O_RDONLY));
    ASSERT_GE(fd.get(), 3);
    auto out = make_process_runner()->run({"sh", {"-c", "ls /proc/$$/fd"}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_text, "0\n1\n2\n");
}

}  // namespace
}  // namespace corvanta::platform
