#include "engine/idle_memory.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace corvanta::engine {
namespace {

// The traffic count as the engine sees it once a second, and at which
// looks memory goes back: twice per quiet spell after traffic (soon, and
// again once closed connections have left the stack), never while traffic
// moves, never before any traffic.
TEST(IdleWatch, HandsMemoryBackTwicePerQuietSpellAfterTraffic) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> counts;
        std::vector<std::size_t> trims;  // the looks that hand memory back
    };
    // `n` looks at an unchanged count.
    auto same = [](std::uint64_t count, std::size_t n) { return std::vector<std::uint64_t>(n, count); };
    auto then = [](std::vector<std::uint64_t> a, const std::vector<std::uint64_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        {"no traffic ever", same(0, 20), {}},
        {"traffic, then quiet", same(4, 20), {3, 12}},
        {"busy all along", {1, 2, 3, 4, 5}, {}},
        {"two bursts", then(same(1, 4), same(7, 4)), {3, 7}},
        {"a second burst after the late look", then(same(1, 14), same(9, 14)), {3, 12, 17, 26}},
        {"a pause shorter than the quiet looks", {1, 1, 1, 2, 2, 2, 2}, {6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IdleWatch watch;
        std::vector<std::size_t> got;
        for (std::size_t i = 0; i < c.counts.size(); ++i)
            if (watch.look(c.counts[i])) got.push_back(i);
        EXPECT_EQ(got, c.trims);
    }
}

}  // namespace
}  // namespace corvanta::engine
