// An adapter session fed by the test: `receive` hands out the packets and
// failures queued with `deliver` and `fail_next`, in order, and blocks while
// there are none; `send` records the packets (or fails with `send_error`).
// After `stop` every receive gives no value, as on the real adapter.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/tun_adapter.hpp"

namespace corvanta::testing {

class FakeTunSession final : public platform::TunSession {
public:
    using Packet = std::vector<std::uint8_t>;

    base::Result<std::optional<Packet>> receive() override {
        std::unique_lock g(mu_);
        ready_.wait(g, [&] { return stopped_ || !incoming_.empty(); });
        ++receives_;
        if (stopped_) return std::optional<Packet>();
        auto next = std::move(incoming_.front());
        incoming_.pop_front();
        if (auto* failure = std::get_if<std::string>(&next)) return base::Error(*failure);
        return std::optional<Packet>(std::move(std::get<Packet>(next)));
    }
    base::VoidResult send(std::span<const std::uint8_t> packet) override {
        std::lock_guard g(mu_);
        if (send_error_) return base::Error(*send_error_);
        sent_.emplace_back(packet.begin(), packet.end());
        return base::ok();
    }
    void stop() override {
        std::lock_guard g(mu_);
        stopped_ = true;
        ready_.notify_all();
    }

    void deliver(Packet packet) { queue(std::move(packet)); }
    // The next receive (after the packets queued before) fails with `message`.
    void fail_next(std::string message) { queue(std::move(message)); }
    // Every later send fails with `message`.
    void fail_sends(std::string message) {
        std::lock_guard g(mu_);
        send_error_ = std::move(message);
    }
    std::vector<Packet> sent() const {
        std::lock_guard g(mu_);
        return sent_;
    }
    // How many receive calls have returned.
    int receives() const {
        std::lock_guard g(mu_);
        return receives_;
    }

private:
    void queue(std::variant<Packet, std::string> item) {
        std::lock_guard g(mu_);
        incoming_.push_back(std::move(item));
        ready_.notify_all();
    }

    mutable std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::variant<Packet, std::string>> incoming_;
    std::vector<Packet> sent_;
    std::optional<std::string> send_error_;
    int receives_ = 0;
    bool stopped_ = false;
};

}  // namespace corvanta::testing
