#include "platform/process_runner.hpp"

namespace corvanta::platform {

base::CommandRunner& system_command_runner() {
    // Never destroyed: callers run the clean-up from exit and crash paths.
    static base::CommandRunner* runner = make_process_runner().release();
    return *runner;
}

}  // namespace corvanta::platform
