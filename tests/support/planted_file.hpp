// The ways a file beside the configuration may have come from another
// account, which the side files' trust check must catch: a file anyone may
// write, and a file another account owns (made only where this test may
// give files away, as root). Linux.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

namespace corvanta::testing {

struct PlantedWay {
    const char* name;
    mode_t mode;
    uid_t owner;  // 0: this test's own account
};

// The ways this process can make.
inline std::vector<PlantedWay> planted_ways() {
    std::vector<PlantedWay> ways{{"writable by all", 0666, 0}};
    if (::geteuid() == 0) ways.push_back({"another account's", 0644, 65534});
    return ways;
}

// Gives `file` the way's mode and owner.
inline ::testing::AssertionResult plant(const std::filesystem::path& file, const PlantedWay& way) {
    if (::chmod(file.c_str(), way.mode) != 0) return ::testing::AssertionFailure() << "chmod " << file;
    if (way.owner != 0 && ::chown(file.c_str(), way.owner, way.owner) != 0)
        return ::testing::AssertionFailure() << "chown " << file;
    return ::testing::AssertionSuccess();
}

}  // namespace corvanta::testing
