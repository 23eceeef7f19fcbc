// What the console programs (`corvanta`, `corvanta-agent`) do around their
// sub-commands: the console output, the worker pool, and the error report with
// the exit status.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "base/result.hpp"

namespace corvanta::apps::host {

// The worker pool: one io_context carried by worker threads (at least two) for
// the life of the sub-command, while the main thread runs the sub-command
// itself. Destroying it stops the context and joins the workers; tasks still
// running are dropped with it, once no blocking job can still complete on it.
class WorkerPool {
public:
    WorkerPool();
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    asio::io_context& io() { return *io_; }

    // A started pool, or nothing (after writing "Failed building the
    // Runtime" to standard error) when its threads cannot be made.
    static std::unique_ptr<WorkerPool> start();

private:
    void stop();

    // Concurrency hint 1: a handler that a worker posts (a coroutine going on
    // after a hand-off, a strand's next handler) stays with that worker
    // instead of waking an idle one. Still safe for several threads (the
    // scheduler keeps its locks); without it every captured connection
    // bounced between the workers through a dozen futex wake-ups and sleeps,
    // which halved the connection rate and doubled its CPU.
    std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>(1);
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> workers_;
};

// The status after a worker pool that could not be started.
inline constexpr int kWorkerPoolFailedStatus = 101;

// Standard output line-buffered (records reach a pipe or file as they are
// written, and printed lines and records keep their order) and the console
// logger at level info, coloured unless NO_COLOR is set and not empty.
void start_console_output();

// 0 for success; otherwise writes "Error: " and the error chain to standard
// error and gives 1. Flushes standard output first.
int finish_console_program(const base::Result<void>& result);

}  // namespace corvanta::apps::host
