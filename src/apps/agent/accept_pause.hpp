// The pause of the accept loop after a failed accept. A failure such as
// running out of descriptors repeats at once as long as its cause lasts;
// retrying without a pause would burn a core and flood the log.
#pragma once

#include <algorithm>
#include <chrono>

namespace corvanta::apps::agent {

class AcceptPause {
public:
    static constexpr std::chrono::milliseconds kFirst{50};
    static constexpr std::chrono::milliseconds kLongest{1000};

    // The pause after this failure: 50 ms, doubling with every further
    // failure up to 1 s.
    std::chrono::milliseconds after_failure() {
        const auto pause = next_;
        next_ = std::min(next_ * 2, kLongest);
        return pause;
    }
    // An accept succeeded: the next failure pauses 50 ms again.
    void after_success() { next_ = kFirst; }

private:
    std::chrono::milliseconds next_ = kFirst;
};

}  // namespace corvanta::apps::agent
