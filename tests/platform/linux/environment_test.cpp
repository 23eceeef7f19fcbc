/*
 * Checks that environment_variable tells an unset variable from an empty one and yields no value
 * for text that is not UTF-8.
 */
#include "platform/environment.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace corvanta::platform {
namespace {

TEST(Environment, SetValidUtf8ValuesOnly) {
    const std::string name = "CORVANTA_ENVIRONMENT_TEST";
    ::unsetenv(name.c_str());
    EXPECT_EQ(environment_variable(name), std::nullopt);
    ::setenv(name.c_str(), "", 1);
    EXPECT_EQ(environment_variable(name), "");
    ::setenv(name.c_str(), "/home/用户", 1);
    EXPECT_EQ(environment_variable(name), "/home/用户");
    ::setenv(name.c_str(), "/home/\xff", 1);
    // The byte 0xFF cannot occur anywhere in UTF-8.
    EXPECT_EQ(environment_variable(name), std::nullopt) << "not UTF-8";
    ::unsetenv(name.c_str());
}

}  // namespace
}  // namespace corvanta::platform
