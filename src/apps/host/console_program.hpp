// What the console programs (`corvanta`, `corvanta-agent`) do around their
// sub-commands: the console output, the run time, and the error report with
// the exit status.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "base/result.hpp"

namespace corvanta::apps::host {

// The run time: one io_context carried by worker threads (at least two) for
// the life of the sub-command, while the main thread runs the sub-command
// itself. Destroying it stops the context and joins the workers; tasks still
// running are dropped with it.
class RunTime {
public:
    RunTime();
    ~RunTime();
    RunTime(const RunTime&) = delete;
    RunTime& operator=(const RunTime&) = delete;
    asio::io_context& io() { return io_; }

    // A started run time, or nothing (after writing "Failed building the
    // Runtime" to standard error) when its threads cannot be made.
    static std::unique_ptr<RunTime> start();

private:
    void stop();

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> workers_;
};

// The status after a run time that could not be started.
inline constexpr int kRunTimeFailedStatus = 101;

// Standard output line-buffered (records reach a pipe or file as they are
// written, and printed lines and records keep their order) and the console
// logger at level info, coloured unless NO_COLOR is set and not empty.
void start_console_output();

// 0 for success; otherwise writes "Error: " and the error chain to standard
// error and gives 1. Flushes standard output first.
int finish_console_program(const base::Result<void>& result);

}  // namespace corvanta::apps::host
