#include "engine/idle_memory.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace corvanta::engine {
namespace {

// The traffic count as the engine sees it once a second, and at which
// looks memory goes back: once per quiet spell after traffic, never while
// traffic moves, never before any traffic.
TEST(IdleWatch, HandsMemoryBackOncePerQuietSpellAfterTraffic) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> counts;
        std::vector<bool> trims;
    };
    const Case cases[] = {
        {"no traffic ever", {0, 0, 0, 0, 0}, {false, false, false, false, false}},
        {"traffic, then quiet", {4, 4, 4, 4, 4, 4}, {false, false, false, true, false, false}},
        {"busy all along", {1, 2, 3, 4, 5}, {false, false, false, false, false}},
        {"two bursts", {1, 1, 1, 1, 7, 7, 7, 7}, {false, false, false, true, false, false, false, true}},
        {"a pause shorter than the quiet looks", {1, 1, 1, 2, 2, 2, 2}, {false, false, false, false, false, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IdleWatch watch;
        std::vector<bool> got;
        for (const std::uint64_t n : c.counts) got.push_back(watch.look(n));
        EXPECT_EQ(got, c.trims);
    }
}

}  // namespace
}  // namespace corvanta::engine
