/*
 * Takes the program from its command line to its exit status. cli_main parses, starts the worker
 * pool, lets dispatch run the chosen sub-command, drops the pool and turns the result into the
 * status. Console output is set up before parsing because the parser may print and end the process
 * itself.
 */
#include "apps/corvanta/entry.hpp"

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "apps/corvanta/cli_args.hpp"
#include "apps/corvanta/gui.hpp"
#include "apps/corvanta/launch.hpp"
#include "apps/corvanta/list_processes.hpp"
#include "apps/corvanta/run_service.hpp"
#include "apps/corvanta/test_proxy.hpp"
#include "apps/corvanta/test_rule.hpp"
#include "apps/host/console_program.hpp"

namespace corvanta::apps::cli {
namespace {

using host::WorkerPool;

// std::visit picks the overload by the alternative held, so a new CliCommand alternative without
// an overload here does not compile.
base::Result<void> dispatch(const CliCommand& command, WorkerPool& rt, const std::vector<std::string>& own_arguments) {
    struct Visitor {
        WorkerPool& rt;
        const std::vector<std::string>& own_arguments;
        base::Result<void> operator()(const Run& c) const { return run_service(rt.io(), c.config, own_arguments); }
        base::Result<void> operator()(const ListProcesses& c) const {
            auto sniffer = sniffer::create_sniffer();
            list_processes(std::cout, *sniffer, c.filter);
            return base::ok();
        }
        base::Result<void> operator()(const TestRule& c) const { return test_rule(std::cout, c); }
        // Ends in ok whatever the test finds, so the finding does not reach the exit status
        // through this result.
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
    host::start_console_output();
    Cli cli = parse_cli_args(argc, argv);

    auto rt = WorkerPool::start();
    if (!rt) return host::kWorkerPoolFailedStatus;
    // Skips the program name: argc 3 gives argv[1] and argv[2], while argc 0 gives an empty list.
    const std::vector<std::string> own_arguments(argv + std::min(argc, 1), argv + argc);
    base::Result<void> result = dispatch(cli.command, *rt, own_arguments);
    rt.reset();
    return host::finish_console_program(result);
}

}  // namespace corvanta::apps::cli
