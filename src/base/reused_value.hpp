// ReusedValue<T>: a value that costs much to get and that anyone may ask for
// as often as they like (a system tool's answer, a system table), got again
// at most once per period whoever asks.
//
//   ReusedValue<bool> mode(std::chrono::seconds(1));
//   bool on = mode.value([&] { return query_the_tool(); });
//   mode.forget();  // we changed it: the next ask gets it again
//
// A value answers for `reuse_for` counted from when its get began, and only
// until the next forget. One get runs at a time, under a lock held across
// it (so `get` blocks its caller only: call it where blocking is allowed);
// the value is kept under another, held only to copy or replace it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace corvanta::base {

template <class T>
class ReusedValue {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // What a caller does while another's get runs: wait for it and take
    // its value, or take the value kept before it at once (when there is
    // one that no forget has made void, however old).
    enum class WhileGetting { wait, take_kept };

    explicit ReusedValue(std::chrono::steady_clock::duration reuse_for,
                         Clock clock = &std::chrono::steady_clock::now)
        : reuse_for_(reuse_for), clock_(std::move(clock)) {}

    template <class Get>
    T value(Get&& get, WhileGetting busy = WhileGetting::wait) {
        std::unique_lock getting(get_mu_, std::try_to_lock);
        if (!getting) {
            if (busy == WhileGetting::take_kept) {
                if (auto before = kept(forgets_.load(), std::nullopt)) return std::move(*before);
            }
            getting.lock();
        }
        const std::uint64_t forgets = forgets_.load();
        const auto began = clock_();
        if (auto fresh = kept(forgets, began)) return std::move(*fresh);
        T got = get();
        std::lock_guard lock(kept_mu_);
        kept_ = Kept{got, began, forgets};
        return got;
    }

    // The kept value answers no more.
    void forget() { forgets_.fetch_add(1); }

private:
    struct Kept {
        T value;
        std::chrono::steady_clock::time_point began;
        std::uint64_t forgets = 0;  // forgets_ when its get began
    };

    // The kept value when no forget came after its get began and, given
    // `now`, it is not too old.
    std::optional<T> kept(std::uint64_t forgets, std::optional<std::chrono::steady_clock::time_point> now) {
        std::lock_guard lock(kept_mu_);
        if (!kept_ || kept_->forgets != forgets) return std::nullopt;
        if (now && *now - kept_->began >= reuse_for_) return std::nullopt;
        return kept_->value;
    }

    const std::chrono::steady_clock::duration reuse_for_;
    const Clock clock_;
    std::atomic<std::uint64_t> forgets_{0};
    std::mutex get_mu_;
    std::mutex kept_mu_;
    std::optional<Kept> kept_;
};

}  // namespace corvanta::base
