/*
 * Decides under one mutex, shared by the threads that log at a site, whether a line is written or
 * merely counted.
 */
#include "base/log_limit.hpp"

#include "base/log.hpp"

namespace corvanta::base::log {

LogLimit::Pass LogLimit::take() {
    const auto now = clock_();
    const std::uint64_t generation = sinks_generation();
    std::lock_guard g(mu_);
    Pass pass;
    if (generation != generation_) {
        generation_ = generation;
        started_ = false;
        left_out_ = 0;
    }
    if (!started_ || now - spell_start_ >= spell_) {
        started_ = true;
        spell_start_ = now;
        written_ = 0;
        // At 50 lines a spell, a 51st call is only counted; the first call after the spell reports
        // that 1.
        pass.left_out = std::exchange(left_out_, 0);
    }
    if (written_ < lines_) {
        ++written_;
        pass.write = true;
    } else {
        ++left_out_;
    }
    return pass;
}

}  // namespace corvanta::base::log
