/*
 * Describes the agent's sub-commands as data and maps a parsed command line to the matching
 * variant. The arguments pass through the definition into the shared parser, and the mapping then
 * picks values out by name. Those names are plain strings on both sides, so a sub-command or
 * argument renamed in the definition must be renamed in the mapping as well; the compiler does not
 * notice a mismatch.
 */
#include "apps/agent/agent_cli.hpp"

#include <stdexcept>

#include "apps/host/public_host.hpp"
#include "platform/path_text.hpp"

namespace corvanta::apps::agent {

host::ProgramSpec build_agent_cli_definition() {
    // One value for both `run` and `test-rule`, so without "-c" the rules tested come from the
    // same file the service loads.
    const std::string config_default = "agent.yaml";
    const std::string target_default = host::kDefaultTarget;
    host::ProgramSpec spec;
    spec.name = "corvanta-agent";
    spec.version = "0.1.0";
    spec.about = "Corvanta 分布式轻量探针端 (Linux/跨平台守护进程)";
    spec.subcommands = {
        {"run",
         "启动 Corvanta Agent 分流与嗅探守护服务",
         {{"config", "-c", "--config", "CONFIG", "配置文件路径 (YAML 格式，若不存在则使用内建安全默认配置)",
           config_default, false, host::ValueKind::Path}}},
        {"list-processes",
         "列出当前系统所有运行中的进程（用于免翻找目录与远程指派）",
         {{"filter", "-f", "--filter", "FILTER", "过滤关键词 (如 curl, git, python, docker)", std::nullopt, false,
           host::ValueKind::Text}}},
        {"test-rule",
         "测试特定 Linux 进程的规则分流结果",
         {{"process", "-p", "--process", "PROCESS", "进程名称（如 curl, git, code-server）", std::nullopt, true,
           host::ValueKind::Text},
          {"target", "-t", "--target", "TARGET", "目标访问地址（如 " + target_default + "）", target_default, false,
           host::ValueKind::Text},
          {"config", "-c", "--config", "CONFIG", "配置文件路径", config_default, false, host::ValueKind::Path}}},
    };
    return spec;
}

AgentCommand to_agent_command(const host::ParsedCommand& p) {
    const std::string& s = p.subcommand;
    if (s == "run") return Run{platform::path_from_utf8(p.text("config"))};
    // The filter has no default and may be left out, so it is read as an optional; the other
    // arguments are read as plain text.
    if (s == "list-processes") return ListProcesses{p.optional_text("filter")};
    if (s == "test-rule") return TestRule{p.text("process"), p.text("target"), platform::path_from_utf8(p.text("config"))};
    // The definition above names exactly these three.
    throw std::logic_error("sub-command without a variant: " + s);
}

Cli parse_agent_args(int argc, char** argv) {
    return Cli{to_agent_command(host::parse_or_exit(build_agent_cli_definition(), argc, argv))};
}

}  // namespace corvanta::apps::agent
