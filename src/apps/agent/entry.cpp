/*
 * Takes the program from raw arguments to exit status: the parsed command is dispatched by its
 * type, runs while the worker pool is alive, and the Result it returns decides the final report.
 */
#include "apps/agent/entry.hpp"

#include <iostream>

#include "apps/agent/agent_cli.hpp"
#include "apps/agent/agent_daemon.hpp"
#include "apps/agent/diagnostics.hpp"
#include "apps/host/console_program.hpp"
#include "platform/broken_pipe.hpp"

namespace corvanta::apps::agent {
namespace {

// The visitor needs an overload for every alternative of AgentCommand, or std::visit does not
// compile.
base::Result<void> dispatch(const AgentCommand& command, host::WorkerPool& rt) {
    struct Visitor {
        host::WorkerPool& rt;
        base::Result<void> operator()(const Run& c) const { return run_agent(rt.io(), c.config); }
        base::Result<void> operator()(const ListProcesses& c) const {
            auto sniffer = sniffer::create_sniffer();
            list_processes(std::cout, *sniffer, c.filter);
            return base::ok();
        }
        base::Result<void> operator()(const TestRule& c) const { return test_rule(std::cout, c); }
    };
    return std::visit(Visitor{rt}, command);
}

}  // namespace

int agent_main(int argc, char** argv) {
    host::start_console_output();
    Cli cli = parse_agent_args(argc, argv);
    // A client or hub that goes away while we write costs that write, not
    // the process.
    platform::ignore_broken_pipe_signal();

    auto rt = host::WorkerPool::start();
    if (!rt) return host::kWorkerPoolFailedStatus;
    base::Result<void> result = dispatch(cli.command, *rt);
    // The pool is destroyed before the report is made; the result is a separate value and outlives
    // it.
    rt.reset();
    return host::finish_console_program(result);
}

}  // namespace corvanta::apps::agent
