#include "apps/agent/diagnostics.hpp"

#include "apps/agent/agent_config.hpp"
#include "apps/agent/agent_daemon.hpp"
#include "apps/host/process_table.hpp"
#include "base/decimal_port.hpp"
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

proto::DomainTarget parse_rule_target(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return {std::string(text), 443};
    std::string_view rest = text.substr(colon + 1);
    const std::string_view port = rest.substr(0, rest.find(':'));
    return {std::string(text.substr(0, colon)), base::parse_decimal_port(port).value_or(443)};
}

base::Result<void> test_rule(std::ostream& out, const TestRule& args, std::shared_ptr<sniffer::ProcessSniffer> sniffer) {
    CV_TRY_ASSIGN(auto config, load_agent_config(args.config, LoadLog::Quiet));
    CV_TRY_ASSIGN(auto daemon, AgentDaemon::create(std::move(config), std::move(sniffer)));

    proto::FlowMeta flow;
    flow.process = proto::ProcessInfo{args.process, std::nullopt, std::nullopt, 99999};
    flow.source = base::SocketAddr(base::Ipv4Addr(127, 0, 0, 1), 34567);
    flow.target = proto::TargetAddr(parse_rule_target(args.target));
    const auto decision = daemon.route(flow);

    const std::string rule(16, '=');
    out << "\n" << rule << " Linux Agent 规则裁决结果 " << rule << "\n";
    out << "测试应用: " << args.process << "\n";
    out << "目标访问: " << args.target << "\n";
    out << "命中规则: [" << decision.rule_name << "]\n";
    out << "出站动作: [" << decision.outbound << "]\n";
    out << std::string(58, '=') << "\n\n";
    out.flush();
    return base::ok();
}

}  // namespace corvanta::apps::agent
