// The process's own life as a record: the engine stop and route clean-up,
// the hand-over starts, the restarts in place and the end of the process are
// noted, nothing happens.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "control/system/process_actions.hpp"

namespace corvanta::testing {

class FakeProcessActions final : public control::ProcessActions {
public:
    struct HandOverStart {
        std::string program;
        std::vector<std::string> args;
        std::filesystem::path dir;
    };

    void stop_engine_and_clean_up() override {
        if (at_clean_up) at_clean_up();
        std::lock_guard g(mu_);
        events_.push_back("clean-up");
    }
    std::uint32_t process_id() override { return 4242; }
    std::optional<std::filesystem::path> executable_path() override { return executable; }
    base::Result<std::uint32_t> start_hand_over(const std::string& program, const std::vector<std::string>& args,
                                                const std::filesystem::path& dir) override {
        std::lock_guard g(mu_);
        events_.push_back("hand-over");
        starts_.push_back({program, args, dir});
        if (start_error) return base::Error(*start_error);
        return 4343u;
    }
    void end_process(int code) override {
        std::lock_guard g(mu_);
        events_.push_back("end " + std::to_string(code));
        ended_.notify_all();
    }
    bool can_restart_in_place() override { return in_place; }
    base::Error restart_in_place(const std::vector<std::string>& arguments) override {
        std::lock_guard g(mu_);
        std::string event = "restart in place";
        for (const auto& a : arguments) event += " " + a;
        events_.push_back(event);
        ended_.notify_all();
        return base::Error("recorded, not restarted");
    }

    // Waits (at most five seconds) until end_process or restart_in_place
    // was called.
    bool wait_for_end() {
        std::unique_lock g(mu_);
        return ended_.wait_for(g, std::chrono::seconds(5), [this] {
            return !events_.empty() && (events_.back().starts_with("end") || events_.back().starts_with("restart"));
        });
    }
    std::vector<std::string> events() const {
        std::lock_guard g(mu_);
        return events_;
    }
    std::vector<HandOverStart> starts() const {
        std::lock_guard g(mu_);
        return starts_;
    }

    std::optional<std::filesystem::path> executable;
    std::optional<std::string> start_error;
    // Whether the system can start the program afresh in this process.
    bool in_place = false;
    // Runs when the engine is told to stop (what the test wants to see then).
    std::function<void()> at_clean_up;

private:
    mutable std::mutex mu_;
    std::condition_variable ended_;
    std::vector<std::string> events_;
    std::vector<HandOverStart> starts_;
};

}  // namespace corvanta::testing
