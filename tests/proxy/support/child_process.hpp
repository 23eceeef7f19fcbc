// Peer programs (microsocks, tinyproxy) started by a test and ended by their
// process id when the test is done.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace corvanta::proxy::testing {

class ChildProcess {
public:
    // Starts `argv[0]` (searched in PATH) with its output sent to /dev/null.
    explicit ChildProcess(std::vector<std::string> argv);
    ~ChildProcess();  // SIGTERM, then reaps it
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// True when PATH has the program.
bool have_program(const std::string& name);

// Waits (at most about 5 s) until something accepts on 127.0.0.1:port.
bool wait_for_listener(std::uint16_t port);

}  // namespace corvanta::proxy::testing
