// Windows command lines against the system itself: what CommandLineToArgvW
// reads back from our quoting, and child processes started for real.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/process_runner.hpp"
#include "platform/windows/win32_error.hpp"
#include "platform/windows_command_line.hpp"

namespace corvanta::platform {
namespace {

std::vector<std::string> split_by_the_system(const std::string& line) {
    int argc = 0;
    // The call returns one block that holds both the pointer array and the strings. They are
    // copied out before the single LocalFree, and a failed call gives an empty vector.
    wchar_t** argv = ::CommandLineToArgvW(widen(line).c_str(), &argc);
    std::vector<std::string> out;
    if (argv == nullptr) return out;
    for (int i = 0; i < argc; ++i) out.push_back(narrow(argv[i]));
    ::LocalFree(argv);
    return out;
}

TEST(WindowsCommandLineRuntime, TheSystemSplitsOurLineBackIntoTheArguments) {
    // The rows hold what quoting can lose: an empty argument, tabs and line breaks, quotes,
    // backslashes before a quote or at the end, and characters that need a surrogate pair.
    const std::vector<std::vector<std::string>> cases = {
        {"plain", "two words", ""},
        {"tab\there", "new\nline", "\"quoted\"", "a\"b"},
        {"C:\\my dir\\", "C:\\plain\\", "a\\\"b c", "a\\b c", "\\\\server\\share\\"},
        {"trailing\\\\", "\\\"", "\"\"", "中文 参数", "😀"},
        {"-u", "http://127.0.0.1:9090/?a=1&b=2", "--proxy-server=socks5://127.0.0.1:10808"},
    };
    // The second path contains a blank, so the program name has to be quoted as well.
    for (const std::string program : {"C:\\Windows\\System32\\netsh.exe", "C:\\Program Files\\App\\app.exe"}) {
        for (const auto& args : cases) {
            const auto line = windows_command_line(base::Command{program, args});
            auto split = split_by_the_system(line);
            ASSERT_FALSE(split.empty()) << line;
            EXPECT_EQ(split.front(), program) << line;
            // Skips the program name; begin() + 1 is valid because of the ASSERT on empty above.
            EXPECT_EQ(std::vector<std::string>(split.begin() + 1, split.end()), args) << line;
        }
    }
}

TEST(WindowsProcessRunner, RunsAChildAndCollectsItsStatusAndOutput) {
    auto runner = make_process_runner();
    // A non-zero exit code is a result, not an error of run; a program that cannot be started, as
    // below, is an error.
    auto status = runner->run(base::Command{"cmd.exe", {"/c", "exit", "3"}});
    ASSERT_TRUE(status) << status.error().debug();
    EXPECT_EQ(status->exit_code, 3);

    auto echo = runner->run(base::Command{"cmd.exe", {"/c", "echo", "hello"}});
    ASSERT_TRUE(echo) << echo.error().debug();
    EXPECT_EQ(echo->exit_code, 0);
    // cmd ends the line with a line break, so the output is compared as a prefix.
    EXPECT_EQ(echo->stdout_text.rfind("hello", 0), 0u) << echo->stdout_text;

    auto missing = runner->run(base::Command{"no-such-program-here.exe", {}});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().ends_with("(os error 2)")) << missing.error().debug();
}

}  // namespace
}  // namespace corvanta::platform
