// How the desktop program's elevated copy is started on each system.
#include "platform/elevation_command.hpp"

#include <gtest/gtest.h>

namespace corvanta::platform {
namespace {

TEST(ElevationCommand, WindowsParametersQuoteOnlyWhatTheCopyWouldSplitOrChange) {
    struct Case {
        std::vector<std::string> arguments;
        std::string parameters;
    };
    const Case cases[] = {
        {{}, ""},
        {{"--tray", "x"}, "--tray x"},
        {{"--tray"}, "--tray"},
        {{"C:\\Program Files\\x"}, "\"C:\\Program Files\\x\""},
        {{"a b", "c"}, "\"a b\" c"},
        {{""}, "\"\""},
        {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
        {{"dir\\ end\\"}, "\"dir\\ end\\\\\""},
        {{"中文 参数"}, "\"中文 参数\""},
    };
    for (const auto& c : cases) EXPECT_EQ(elevation_parameters(c.arguments), c.parameters) << c.parameters;
}

// The folder and the variables travel as arguments of env, since pkexec starts its program with a
// reduced environment. Each list element is one argument, so "x y" needs no quotes.
TEST(ElevationCommand, PkexecGivesTheCopyItsFolderDisplayAndArgumentsUnsplit) {
    const auto command = pkexec_command("/opt/corvanta dir/corvanta-gui", "/home/u/my work",
                                        {{"DISPLAY", ":1"}, {"XAUTHORITY", "/home/u/.Xauthority"}},
                                        {"--tray", "x y"});
    EXPECT_EQ(command.program, "pkexec");
    EXPECT_EQ(command.args, (std::vector<std::string>{"env", "--chdir=/home/u/my work", "DISPLAY=:1",
                                                      "XAUTHORITY=/home/u/.Xauthority",
                                                      "/opt/corvanta dir/corvanta-gui", "--tray", "x y"}));
    // With no variables the program follows --chdir directly.
    const auto bare = pkexec_command("/usr/bin/corvanta-gui", "/", {}, {});
    EXPECT_EQ(bare.args, (std::vector<std::string>{"env", "--chdir=/", "/usr/bin/corvanta-gui"}));
}

}  // namespace
}  // namespace corvanta::platform
