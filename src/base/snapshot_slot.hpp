// SnapshotSlot<T>: an immutable value that readers copy without waiting and
// writers replace as a whole.
//
// Readers take a shared_ptr to the current value and keep using it for as
// long as they need (a flow keeps the rule engine it started with); a writer
// builds the new value first and swaps the pointer, so it never waits for a
// reader and a slow reader never stalls a writer. A replaced value lives until
// its last holder lets go. The mutex is held only for the pointer copy.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace corvanta::base {

template <class T>
class SnapshotSlot {
public:
    SnapshotSlot() = default;
    explicit SnapshotSlot(std::shared_ptr<const T> v) : v_(std::move(v)) {}

    std::shared_ptr<const T> load() const {
        std::lock_guard g(mu_);
        return v_;
    }
    void store(std::shared_ptr<const T> v) {
        std::lock_guard g(mu_);
        v_.swap(v);
        // the old value (now in v) is released outside the lock
    }
    // Replaces the value and returns the previous one.
    std::shared_ptr<const T> exchange(std::shared_ptr<const T> v) {
        std::lock_guard g(mu_);
        v_.swap(v);
        return v;
    }

private:
    mutable std::mutex mu_;
    std::shared_ptr<const T> v_;
};

}  // namespace corvanta::base
