// The queues through which the menu and the tray report clicks: the window
// system's callbacks put records in, the event handler takes them out without
// waiting at the end of each wake-up of the event loop.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace corvanta::platform::desktop {

template <class T>
class EventQueue {
public:
    void push(T record) {
        std::lock_guard lock(mu_);
        records_.push_back(std::move(record));
    }
    // The oldest record, or nothing when the queue is empty.
    std::optional<T> try_pop() {
        std::lock_guard lock(mu_);
        if (records_.empty()) return std::nullopt;
        T record = std::move(records_.front());
        records_.pop_front();
        return record;
    }

private:
    std::mutex mu_;
    std::deque<T> records_;
};

// A click on a menu item, by the identifier the menu gave the item.
struct MenuEvent {
    std::string id;
};

// A mouse notification on the tray icon.
struct TrayEvent {
    enum class Kind { click, double_click, enter, move, leave };
    enum class Button { none, left, right, middle };
    enum class State { none, down, up };
    Kind kind = Kind::click;
    Button button = Button::none;
    State state = State::none;
};

}  // namespace corvanta::platform::desktop
