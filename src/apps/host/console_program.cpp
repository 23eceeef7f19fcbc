#include "apps/host/console_program.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <system_error>

#include "base/blocking_pool.hpp"
#include "base/log.hpp"
#include "platform/allocator_tuning.hpp"
#include "platform/terminal.hpp"

namespace corvanta::apps::host {

WorkerPool::WorkerPool() : guard_(asio::make_work_guard(*io_)) {
    // Before the workers exist, so that they share the allocator's heaps.
    platform::limit_allocator_arenas();
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    try {
        for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { io_->run(); });
    } catch (...) {
        stop();
        throw;
    }
}

WorkerPool::~WorkerPool() { stop(); }

namespace {

// How long the end of the program waits for blocking jobs (owner lookups and
// tools end within their time limits; a download may not).
constexpr std::chrono::seconds kBlockingJobsAtExit{5};

// A context left to the end of the process, reachable so that it counts as
// kept, not lost.
asio::io_context* abandoned_context = nullptr;

}  // namespace

void WorkerPool::stop() {
    if (!io_) return;
    guard_.reset();
    io_->stop();
    for (auto& t : workers_) t.join();
    workers_.clear();
    // A blocking job still running hands its result to a coroutine of this
    // context when it ends: on a context already destroyed that would tear
    // down the coroutine's sockets after their services are gone. Once the
    // jobs are done, the results wait in the stopped context and go with it.
    if (!base::blocking_jobs_done(kBlockingJobsAtExit)) abandoned_context = io_.release();
}

std::unique_ptr<WorkerPool> WorkerPool::start() {
    try {
        return std::make_unique<WorkerPool>();
    } catch (const std::system_error&) {
        std::fputs("Failed building the Runtime\n", stderr);
        return nullptr;
    }
}

void start_console_output() {
    std::setvbuf(stdout, nullptr, _IOLBF, 1 << 14);
    base::log::install_console(spdlog::level::info, base::log::colour_wanted(platform::stdout_is_terminal()));
}

int finish_console_program(const base::Result<void>& result) {
    base::log::flush_all();
    std::cout.flush();
    std::fflush(stdout);
    if (result) return 0;
    std::string report = result.error().report() + "\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 1;
}

}  // namespace corvanta::apps::host
