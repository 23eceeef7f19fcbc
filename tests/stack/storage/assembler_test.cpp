/*
 * Checks how Assembler records the octets that have arrived, as runs separated by gaps, when it
 * merges or refuses a range, and what it releases from the front. In the printed state a number in
 * parentheses is a gap and a bare one a run, so "[ (10) 5 ]" means octets 10-14. Scripted
 * operations go through apply on one assembler per script, comparing answer and state after each
 * step. A random test then compares the ranges with a bitmap. Offsets count from the current
 * front, so a removal shifts all that follows.
 */
#include "stack/storage/assembler.hpp"

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace brindle {
namespace {

// One operation on an assembler and the expected answer and state.
struct Op {
    enum Kind { Add, RemoveFront, AddThenRemoveFront } kind;
    std::size_t offset = 0, size = 0;
    // For a removal, 0 is a success that found a gap at the front, so a refusal needs a value of
    // its own.
    long result = 0;  // Add: 1 ok / -1 TooManyHoles; others: octets, -1 TooManyHoles
    std::string after;
};

struct Script {
    const char* name;
    std::vector<Op> ops;
};

long apply(Assembler& a, const Op& op) {
    switch (op.kind) {
        case Op::Add:
            return a.add(op.offset, op.size) ? 1 : -1;
        case Op::RemoveFront:
            return static_cast<long>(a.remove_front());
        case Op::AddThenRemoveFront: {
            auto n = a.add_then_remove_front(op.offset, op.size);
            return n ? static_cast<long>(*n) : -1;
        }
    }
    return 0;
}

// Four separate runs: gaps at 0-9, 15-19, 25-29, 35-39.
const std::vector<Op> kFourRuns = {
    {Op::Add, 10, 5, 1, "[ (10) 5 ]"},
    {Op::Add, 20, 5, 1, "[ (10) 5 (5) 5 ]"},
    {Op::Add, 30, 5, 1, "[ (10) 5 (5) 5 (5) 5 ]"},
    {Op::Add, 40, 5, 1, "[ (10) 5 (5) 5 (5) 5 (5) 5 ]"},
};

// The four setup adds are replayed as checked steps, so the extra operations show up in a failure
// trace from "op 4" on.
std::vector<Op> after_four_runs(std::vector<Op> more) {
    std::vector<Op> ops = kFourRuns;
    ops.insert(ops.end(), more.begin(), more.end());
    return ops;
}

TEST(Assembler, Scripts) {
    const std::string four = "[ (10) 5 (5) 5 (5) 5 (5) 5 ]";
    // Some results traced: adding 12-41 to the four runs touches all of them and leaves 10-44, one
    // run of 35. Adding 0-9 with removal joins 10-14 and releases 15, so the run at 20 is then 5
    // from the front. Adding 0-3 with removal releases 4 at once and shortens the first gap to 6,
    // with all four runs kept. A refused operation must leave the state as it was.
    const std::vector<Script> table = {
        {"in-order data comes straight out",
         {{Op::Add, 0, 10, 1, "[ 10 ]"}, {Op::RemoveFront, 0, 0, 10, "[ ]"}, {Op::RemoveFront, 0, 0, 0, "[ ]"}}},
        {"runs inserted into a gap, then merged",
         {{Op::Add, 20, 5, 1, "[ (20) 5 ]"},
          {Op::Add, 10, 5, 1, "[ (10) 5 (5) 5 ]"},
          {Op::Add, 15, 5, 1, "[ (10) 15 ]"},
          {Op::RemoveFront, 0, 0, 0, "[ (10) 15 ]"},
          {Op::AddThenRemoveFront, 0, 10, 25, "[ ]"}}},
        {"size 0 changes nothing", {{Op::Add, 7, 0, 1, "[ ]"}, {Op::AddThenRemoveFront, 0, 0, 0, "[ ]"}}},
        {"overlap and extension of an existing run",
         {{Op::Add, 10, 10, 1, "[ (10) 10 ]"},
          {Op::Add, 12, 3, 1, "[ (10) 10 ]"},
          {Op::Add, 15, 10, 1, "[ (10) 15 ]"},
          {Op::Add, 5, 30, 1, "[ (5) 30 ]"},
          {Op::Add, 0, 5, 1, "[ 35 ]"}}},
        {"a run ending exactly at the next one joins it",
         {{Op::Add, 10, 5, 1, "[ (10) 5 ]"}, {Op::Add, 5, 5, 1, "[ (5) 10 ]"}}},
        {"a run starting right after one joins it and shortens the next gap",
         {{Op::Add, 0, 5, 1, "[ 5 ]"},
          {Op::Add, 10, 5, 1, "[ 5 (5) 5 ]"},
          {Op::Add, 5, 2, 1, "[ 7 (3) 5 ]"}}},
        {"one range covering several runs merges them all",
         after_four_runs({{Op::Add, 12, 30, 1, "[ (10) 35 ]"}})},
        {"a fifth run beyond the four is refused",
         after_four_runs({{Op::Add, 50, 5, -1, four}, {Op::AddThenRemoveFront, 50, 5, -1, four}})},
        {"a fifth run inside the first gap is refused",
         after_four_runs({{Op::Add, 2, 3, -1, four}})},
        {"offset 0 inside the first gap never fails",
         after_four_runs({{Op::AddThenRemoveFront, 0, 4, 4, "[ (6) 5 (5) 5 (5) 5 (5) 5 ]"}})},
        {"offset 0 filling the first gap releases the first run",
         after_four_runs({{Op::AddThenRemoveFront, 0, 10, 15, "[ (5) 5 (5) 5 (5) 5 ]"}})},
        {"filling a middle gap frees an entry for a new run",
         after_four_runs({{Op::Add, 25, 5, 1, "[ (10) 5 (5) 15 (5) 5 ]"},
                          {Op::Add, 50, 5, 1, "[ (10) 5 (5) 15 (5) 5 (5) 5 ]"}})},
        {"data touching the end of the last run extends it even with four runs",
         after_four_runs({{Op::Add, 45, 5, 1, "[ (10) 5 (5) 5 (5) 5 (5) 10 ]"}})},
    };
    for (const Script& s : table) {
        SCOPED_TRACE(s.name);
        Assembler a;
        for (std::size_t i = 0; i < s.ops.size(); ++i) {
            SCOPED_TRACE("op " + std::to_string(i));
            EXPECT_EQ(apply(a, s.ops[i]), s.ops[i].result);
            EXPECT_EQ(to_string(a), s.ops[i].after);
        }
    }
}

TEST(Assembler, DisplayAndRanges) {
    Assembler a;
    EXPECT_EQ(fmt::format("{}", a), "[ ]");
    EXPECT_TRUE(a.is_empty());
    ASSERT_TRUE(a.add(0, 3));
    ASSERT_TRUE(a.add(100, 20));
    EXPECT_EQ(fmt::format("{}", a), "[ 3 (97) 20 ]");
    const AssemblerRanges r = a.ranges();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], (AssemblerRange{0, 3}));
    EXPECT_EQ(r[1], (AssemblerRange{100, 120}));
    a.clear();
    EXPECT_TRUE(a.is_empty());
    EXPECT_TRUE(a.ranges().empty());
}

// Random adds against a bitmap of received octets: the assembler must hold
// exactly the bitmap's runs, and refuse exactly the adds that would need
// more than four runs.
TEST(Assembler, RandomOperationsMatchModel) {
    // The fixed seed makes a failing round come back on the next run with the same standard
    // library.
    std::mt19937 rng(4242);
    auto pick = [&](std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng); };
    // A set bit extends the last run if it ends right there, otherwise it opens a new one: bits 3,
    // 4 and 7 give {3, 5} and {7, 8}, ends exclusive.
    auto runs_of = [](const std::vector<bool>& bits) {
        std::vector<AssemblerRange> runs;
        for (std::size_t i = 0; i < bits.size(); ++i) {
            if (!bits[i]) continue;
            if (!runs.empty() && runs.back().end == i) {
                runs.back().end = i + 1;
            } else {
                runs.push_back({i, i + 1});
            }
        }
        return runs;
    };
    for (int round = 0; round < 300; ++round) {
        Assembler a;
        // Large enough for any add: the highest octet touched is 120 + 12 - 1 = 131.
        std::vector<bool> bits(200, false);
        for (int iter = 0; iter < 40; ++iter) {
            SCOPED_TRACE(fmt::format("round {} iteration {} state {}", round, iter, a));
            const std::size_t offset = pick(0, 120);
            const std::size_t size = pick(0, 12);
            const bool with_remove = pick(0, 3) == 0;

            std::vector<bool> next = bits;
            for (std::size_t k = offset; k < offset + size; ++k) next[k] = true;
            // Data at offset 0 that stops short of the first run is released at once and needs no
            // entry, so it succeeds even with four runs held, where the bitmap briefly shows five.
            // The comparison is strict because data that reaches the first run merges with it and
            // the ordinary count applies. The check for no runs must come before the [0] access.
            const bool front_fast_path = with_remove && offset == 0 && size > 0 && !bits[0] && !runs_of(bits).empty() &&
                                         offset + size < runs_of(bits)[0].start;
            const bool expect_ok = front_fast_path || runs_of(next).size() <= Assembler::kEntries;

            std::size_t released = 0;
            if (with_remove) {
                auto n = a.add_then_remove_front(offset, size);
                ASSERT_EQ(n.has_value(), expect_ok);
                if (n) released = *n;
            } else {
                ASSERT_EQ(a.add(offset, size), expect_ok);
            }
            // After a refusal bits stays as it was, so the comparison below also proves that a
            // refused add changed nothing.
            if (expect_ok) bits = next;
            if (with_remove && expect_ok) {
                std::size_t front = 0;
                while (front < bits.size() && bits[front]) ++front;
                ASSERT_EQ(released, front);
                // Dropping the released bits makes the model's index 0 the new front, as in the
                // assembler; the resize restores the full length for later adds.
                bits.erase(bits.begin(), bits.begin() + static_cast<long>(front));
                bits.resize(200, false);
            }
            const std::vector<AssemblerRange> want = runs_of(bits);
            const AssemblerRanges got = a.ranges();
            ASSERT_EQ(std::vector<AssemblerRange>(got.begin(), got.end()), want);
        }
    }
}

}  // namespace
}  // namespace brindle
