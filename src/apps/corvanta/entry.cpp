#include "apps/corvanta/entry.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "apps/corvanta/cli_args.hpp"
#include "apps/corvanta/gui.hpp"
#include "apps/corvanta/launch.hpp"
#include "apps/corvanta/list_processes.hpp"
#include "apps/corvanta/run_service.hpp"
#include "apps/corvanta/test_proxy.hpp"
#include "apps/corvanta/test_rule.hpp"
#include "base/log.hpp"

namespace corvanta::apps::cli {
namespace {

// The run time: one io_context carried by worker threads for the life of
// the sub-command, while the main thread runs the sub-command itself.
class RunTime {
public:
    RunTime() : guard_(asio::make_work_guard(io_)) {
        unsigned n = std::max(2u, std::thread::hardware_concurrency());
        try {
            for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { io_.run(); });
        } catch (...) {
            stop();
            throw;
        }
    }
    ~RunTime() { stop(); }
    asio::io_context& io() { return io_; }

private:
    void stop() {
        guard_.reset();
        io_.stop();
        for (auto& t : workers_) t.join();
        workers_.clear();
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> workers_;
};

base::Result<void> dispatch(const CliCommand& command, RunTime& rt, const std::vector<std::string>& own_arguments) {
    struct Visitor {
        RunTime& rt;
        const std::vector<std::string>& own_arguments;
        base::Result<void> operator()(const Run& c) const { return run_service(rt.io(), c.config, own_arguments); }
        base::Result<void> operator()(const ListProcesses& c) const {
            auto sniffer = sniffer::create_sniffer();
            list_processes(std::cout, *sniffer, c.filter);
            return base::ok();
        }
        base::Result<void> operator()(const TestRule& c) const { return test_rule(std::cout, c); }
        base::Result<void> operator()(const TestProxy& c) const {
            test_proxy(std::cout, c);
            return base::ok();
        }
        base::Result<void> operator()(const Launch& c) const { return launch(std::cout, c); }
        base::Result<void> operator()(const Gui&) const { return gui(rt.io(), own_arguments); }
    };
    return std::visit(Visitor{rt, own_arguments}, command);
}

}  // namespace

int cli_main(int argc, char** argv) {
    // Records reach a pipe or file as they are written, not when a buffer
    // fills or the service ends; printed lines and records keep their order.
    std::setvbuf(stdout, nullptr, _IOLBF, 1 << 14);
    base::log::install_console(spdlog::level::info, base::log::colour_wanted());
    Cli cli = parse_cli_args(argc, argv);

    std::unique_ptr<RunTime> rt;
    try {
        rt = std::make_unique<RunTime>();
    } catch (const std::system_error&) {
        std::fputs("Failed building the Runtime\n", stderr);
        return 101;
    }
    const std::vector<std::string> own_arguments(argv + std::min(argc, 1), argv + argc);
    base::Result<void> result = dispatch(cli.command, *rt, own_arguments);
    rt.reset();
    std::cout.flush();
    std::fflush(stdout);
    if (result) return 0;
    std::string report = result.error().report() + "\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 1;
}

}  // namespace corvanta::apps::cli
