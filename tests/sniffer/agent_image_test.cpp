/*
 * Checks that a process counts as the agent by its image's file name alone, whatever the folder,
 * letter case, .exe ending or the suffix Linux puts on a deleted executable.
 */
#include "sniffer/agent_image.hpp"

#include <gtest/gtest.h>

#include "platform/path_text.hpp"

namespace corvanta::sniffer {
namespace {

TEST(AgentImage, ByTheFileNameOfTheImage) {
    struct Case {
        const char* path;  // none: image unreadable
        bool agent;
    };
    const Case cases[] = {
        {"/usr/local/bin/corvanta-agent", true},
        {"/usr/local/bin/corvanta-agent (deleted)", true},
        {"/opt/Corvanta/CORVANTA-AGENT.EXE", true},
        {"/usr/local/bin/corvanta-agent-helper", false},
        {"/usr/local/bin/corvanta", false},
        {"/usr/bin/curl", false},
        {nullptr, false},
    };
    for (const auto& c : cases) {
        // The name is the agent's in each case, so the rows expecting false show that it cannot
        // stand in for the path.
        proto::ProcessInfo process{"corvanta-agent", std::nullopt, std::nullopt, 5};
        if (c.path) process.path = platform::path_from_utf8(c.path);
        EXPECT_EQ(is_agent_image(process), c.agent) << (c.path ? c.path : "no image");
    }
}

}  // namespace
}  // namespace corvanta::sniffer
