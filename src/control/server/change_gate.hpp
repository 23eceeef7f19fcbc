// Whether the change a request asks for may still be made.
//
// A route's deadline may pass while its work waits (for the configuration
// lock, a pool thread): the request is then answered 503, "given up", and
// the work runs on in the background. For that answer to be true, the work
// claims the gate right before it changes anything, and the waiter claims it
// at the deadline; whichever comes first decides. A request answered as given
// up changes nothing; a change that has begun is answered with its own
// outcome, however late.
#pragma once

#include <atomic>
#include <optional>
#include <type_traits>

namespace corvanta::control {

class ChangeGate {
public:
    // The work is about to change something (any thread): true when it may,
    // and then the waiter waits for its answer; false when the request was
    // answered as given up already.
    bool begin_change() { return claim(State::changing); }
    // The deadline passed (the waiter's side): true when the request may be
    // answered as given up, nothing having been changed; false when a change
    // has begun.
    bool give_up() { return claim(State::given_up); }
    bool given_up() const { return state_.load() == State::given_up; }

private:
    enum class State { open, changing, given_up };
    bool claim(State wanted) {
        State expected = State::open;
        return state_.compare_exchange_strong(expected, wanted) || expected == wanted;
    }
    std::atomic<State> state_{State::open};
};

// `change()` when the gate (none: no deadline) lets the change begin;
// nothing when the request was given up.
template <class F>
std::optional<std::invoke_result_t<F&>> change_unless_given_up(ChangeGate* gate, F& change) {
    if (gate && !gate->begin_change()) return std::nullopt;
    return change();
}

}  // namespace corvanta::control
