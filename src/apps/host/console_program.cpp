#include "apps/host/console_program.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <system_error>

#include "base/log.hpp"

namespace corvanta::apps::host {

RunTime::RunTime() : guard_(asio::make_work_guard(io_)) {
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    try {
        for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { io_.run(); });
    } catch (...) {
        stop();
        throw;
    }
}

RunTime::~RunTime() { stop(); }

void RunTime::stop() {
    guard_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
    workers_.clear();
}

std::unique_ptr<RunTime> RunTime::start() {
    try {
        return std::make_unique<RunTime>();
    } catch (const std::system_error&) {
        std::fputs("Failed building the Runtime\n", stderr);
        return nullptr;
    }
}

void start_console_output() {
    std::setvbuf(stdout, nullptr, _IOLBF, 1 << 14);
    base::log::install_console(spdlog::level::info, base::log::colour_wanted());
}

int finish_console_program(const base::Result<void>& result) {
    std::cout.flush();
    std::fflush(stdout);
    if (result) return 0;
    std::string report = result.error().report() + "\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 1;
}

}  // namespace corvanta::apps::host
