// A steady clock that moves only when the test moves it, for code that takes
// its clock as a function. It starts far from the clock's epoch, so that
// moving it back stays in range.
#pragma once

#include <chrono>
#include <functional>

namespace corvanta::testing {

struct FakeClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    std::function<std::chrono::steady_clock::time_point()> fn() {
        return [this] { return now; };
    }
};

}  // namespace corvanta::testing
