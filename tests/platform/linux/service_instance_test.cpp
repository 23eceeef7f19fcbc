// The service instance's lock file, as it is left between runs.
#include "platform/service_instance.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace corvanta::platform {
namespace {

using Outcome = ServiceClaim::Outcome;

// The file a claim under `name` uses in this network namespace.
std::filesystem::path lock_file(const std::string& name) {
    struct stat ns {};
    EXPECT_EQ(::stat("/proc/self/ns/net", &ns), 0);
    const std::filesystem::path folder = ::geteuid() == 0 ? std::filesystem::path("/run/corvanta")
                                                          : std::filesystem::path("/tmp/corvanta-" + std::to_string(::geteuid()));
    return folder / (name + "-" + std::to_string(ns.st_ino) + ".lock");
}

TEST(ServiceInstance, TheLockFileGoesWithTheHolderAndOnlyWithIt) {
    const std::string name = "corvanta-test-instance-" + std::to_string(::getpid());
    const auto file = lock_file(name);

    ServiceClaim first = claim_service_instance(name);
    ASSERT_EQ(first.outcome, Outcome::held);
    EXPECT_TRUE(std::filesystem::exists(file));

    // Turned away, a second claim leaves the holder's file alone.
    ServiceClaim second = claim_service_instance(name);
    EXPECT_EQ(second.outcome, Outcome::already_running);
    second = {};
    EXPECT_TRUE(std::filesystem::exists(file));

    first.guard.reset();
    EXPECT_FALSE(std::filesystem::exists(file));

    // A file left by a process that ended otherwise (killed) is taken over.
    std::ofstream(file) << "";
    ServiceClaim next = claim_service_instance(name);
    EXPECT_EQ(next.outcome, Outcome::held);
    next.guard.reset();
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace corvanta::platform
