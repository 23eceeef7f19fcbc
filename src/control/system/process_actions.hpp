// What the exit, restart and upgrade routes do to the process itself and to
// the engine beside it, behind an interface so that the routes can be tested
// without ending the test program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/awaitable_fwd.hpp"
#include "base/result.hpp"

namespace corvanta::base {
class BlockingPool;
}

namespace corvanta::control {

class ProcessActions {
public:
    virtual ~ProcessActions() = default;

    // Tells the engine to stop, waits at most 5 s until its run has
    // returned, so that its recorded routes are gone too, then removes the
    // split routes (the hosting program's Service: stop, remove_split_routes).
    // Blocking.
    virtual void stop_engine_and_clean_up() = 0;
    virtual std::uint32_t process_id() = 0;
    // The running program's file; nothing when it cannot be found.
    virtual std::optional<std::filesystem::path> executable_path() = 0;
    // Starts the hand-over process hidden, on its own, in `dir`.
    virtual base::Result<std::uint32_t> start_hand_over(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        const std::filesystem::path& dir) = 0;
    // Writes out the log and ends the process with `code` at once.
    virtual void end_process(int code) = 0;
    // Whether this system can start the program afresh in this very process
    // (platform/restart_in_place.hpp).
    virtual bool can_restart_in_place() = 0;
    // Writes out the log and starts the program afresh in this process with
    // `arguments` after its name. Returns only when that failed, with why.
    virtual base::Error restart_in_place(const std::vector<std::string>& arguments) = 0;
};

// The running process; `stop_engine_and_clean_up` stops the engine beside
// the API (the hosting program's Service, or the runtime of an API that has
// none).
std::shared_ptr<ProcessActions> system_process_actions(std::function<void()> stop_engine_and_clean_up);

// Starts exit_task on the caller's executor and returns at once: the engine
// is stopped and the routes cleaned up (on the pool's long lane), then
// 400 ms later the process ends with code 0.
base::Awaitable<void> start_exit_task(std::shared_ptr<ProcessActions> process, std::shared_ptr<base::BlockingPool> pool);

// The same for a restart in place: after the clean-up and the pause (in
// which the reply goes out), the program starts afresh in this process with
// `arguments`. When that fails, the failure is logged and the process stays
// as a failed hand-over leaves it: the control API up, the engine stopped.
base::Awaitable<void> start_restart_in_place_task(std::shared_ptr<ProcessActions> process,
                                                  std::shared_ptr<base::BlockingPool> pool,
                                                  std::vector<std::string> arguments);

}  // namespace corvanta::control
