/*
 * Runs the agent's two one-shot commands and writes their results to the stream passed in, while
 * progress lines go through the logger. The process table is a filtered copy of one listing taken
 * from the sniffer. The rule check builds an AgentDaemon from the configuration and asks it to
 * route an invented flow, so the printed rule and outbound come from the daemon's own routing.
 */
#include "apps/agent/diagnostics.hpp"

#include "apps/agent/agent_config.hpp"
#include "apps/agent/agent_daemon.hpp"
#include "apps/host/process_table.hpp"
#include "apps/host/result_banner.hpp"
#include "apps/host/test_target.hpp"
#include "base/logger_of.hpp"

namespace corvanta::apps::agent {

constexpr auto lg = &base::log::logger_of<"corvanta_agent">;

void list_processes(std::ostream& out, sniffer::ProcessSniffer& sniffer, const std::optional<std::string>& filter) {
    lg().info("正在枚举当前系统运行中的进程清单...");
    static const host::ProcessTableStyle style{8, 24, "进程名", "可执行文件完整路径", 80,
                                               "<系统核心或无权限读取>", "共检索到 ", " 个运行中的进程。\n\n"};
    host::print_process_table(out, host::filter_processes(sniffer.list_processes(), filter), style);
    out.flush();
}

base::Result<void> test_rule(std::ostream& out, const TestRule& args, std::shared_ptr<sniffer::ProcessSniffer> sniffer) {
    CV_TRY_ASSIGN(auto config, load_agent_config(args.config, LoadLog::Quiet));
    // A failure here or in the load above returns its error before anything is printed. The
    // sniffer may be null, as the default argument leaves it.
    CV_TRY_ASSIGN(auto daemon, AgentDaemon::create(std::move(config), std::move(sniffer)));

    proto::FlowMeta flow;
    flow.process = proto::ProcessInfo{args.process, std::nullopt, std::nullopt, 99999};
    flow.source = base::SocketAddr(base::Ipv4Addr(127, 0, 0, 1), 34567);
    flow.target = host::parse_test_target(args.target, host::kAgentTargetReading);
    const auto decision = daemon.route(flow);

    static constexpr host::RuleReport kReport{{"Linux Agent 规则裁决结果", 58}, "测试应用: ", "目标访问: "};
    host::print_rule_report(out, kReport, args.process, args.target, decision.rule_name, decision.outbound);
    return base::ok();
}

}  // namespace corvanta::apps::agent
