/*
 * Defines the command line as data and turns the parser's answer into one typed value.
 * build_cli_definition lists the sub-commands with their arguments and defaults, parse_cli_args
 * hands that list to the host parser, and to_cli_command picks the CliCommand alternative by the
 * sub-command's name. Definition and conversion are tied by plain strings: a sub-command name or
 * argument id changed in one must change in the other, and the compiler does not check it.
 */
#include "apps/corvanta/cli_args.hpp"

#include <stdexcept>
#include <string>

#include "base/service_constants.hpp"
#include "launcher/launch_with_proxy.hpp"

namespace corvanta::apps::cli {

// The handshake bytes are written in hex and the refusal in decimal: [5, 255] is 05 FF, the SOCKS5
// answer when no offered method is acceptable.
const char* const kTestProxyFooter =
    "只测试 SOCKS5 代理：发送无认证握手 (05 01 00)，期望应答 05 00。"
    "HTTP 代理不在测试之列；需要用户名密码的 SOCKS5 代理应答 [5, 255]。";

// In each argument the first string is the id that to_cli_command reads it by. Short options
// belong to their sub-command: -p is the process in test-rule and the port in test-proxy.
host::ProgramSpec build_cli_definition() {
    const std::string config_default = "config.yaml";
    host::ProgramSpec spec;
    spec.name = "corvanta";
    spec.version = "0.1.0";
    spec.about = "跨平台进程级透明分流与分布式代理系统";
    spec.subcommands = {
        {"run",
         "启动 Corvanta 分流服务",
         {{"config", "-c", "--config", "CONFIG", "配置文件路径 (YAML 格式)", config_default, false, host::ValueKind::Path}}},
        {"list-processes",
         "列出当前系统所有运行中的进程（用于免目录选择、直接勾选）",
         {{"filter", "-f", "--filter", "FILTER", "过滤包含的关键词（如 edge, code, chrome）", std::nullopt, false,
           host::ValueKind::Text}}},
        {"test-rule",
         "测试特定流的规则匹配结果",
         {{"process", "-p", "--process", "PROCESS", "进程名称（如 msedge.exe）", std::nullopt, true, host::ValueKind::Text},
          {"target", "-t", "--target", "TARGET", std::string("目标地址（如 1.1.1.1:443 或 ") + kDefaultTarget + "）",
           std::string(kDefaultTarget), false, host::ValueKind::Text},
          {"config", "-c", "--config", "CONFIG", "配置文件路径", config_default, false, host::ValueKind::Path}}},
        {"test-proxy",
         "测试代理服务器连通性与往返时延（类似 ProxyChecker）",
         {{"server", "-s", "--server", "SERVER", "代理服务器 IP 或域名", std::string(base::kLocalProxyHost), false,
           host::ValueKind::Text},
          {"port", "-p", "--port", "PORT", "代理端口", std::to_string(base::kLocalProxyPort), false,
           host::ValueKind::Port}},
         // The about text does not say which protocol; a user with an HTTP
         // proxy or one that wants a password must know before reading bytes.
         kTestProxyFooter},
        {"launch",
         "启动特定应用程序并直接注入 Corvanta 规则代理（免驱动权限即时分流）",
         {{"app", "", "", "APP", "程序名称或可执行文件名（如 msedge.exe、chrome.exe）", std::string("msedge.exe"),
           false, host::ValueKind::Text},
          {"url", "-u", "--url", "URL", "可选打开的网址", std::string(launcher::kIpEchoUrl), false, host::ValueKind::Text},
          {"config", "-c", "--config", "CONFIG", "配置文件路径", config_default, false, host::ValueKind::Path}}},
        {"gui", "启动 Corvanta 原生桌面客户端 (自适应 Windows 10 & 11 原生磨砂)", {}},
    };
    return spec;
}

namespace {

// Command-line texts are UTF-8 (also on Windows, where the narrow code page
// is something else): build paths from them as such.
std::filesystem::path utf8_path(const std::string& text) {
    // A path built from char8_t text is read as UTF-8 on every platform; one built from a plain
    // char string would go through the narrow code page on Windows.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

CliCommand to_cli_command(const host::ParsedCommand& p) {
    const std::string& s = p.subcommand;
    if (s == "run") return Run{utf8_path(p.text("config"))};
    // The filter has no default and may be absent, so it is read as optional; the others have a
    // default or are required.
    if (s == "list-processes") return ListProcesses{p.optional_text("filter")};
    if (s == "test-rule") return TestRule{p.text("process"), p.text("target"), utf8_path(p.text("config"))};
    if (s == "test-proxy") return TestProxy{p.text("server"), p.port("port")};
    if (s == "launch") return Launch{p.text("app"), p.text("url"), utf8_path(p.text("config"))};
    if (s == "gui") return Gui{};
    // The definition above names exactly these six.
    throw std::logic_error("sub-command without a variant: " + s);
}

Cli parse_cli_args(int argc, char** argv) {
    return Cli{to_cli_command(host::parse_or_exit(build_cli_definition(), argc, argv))};
}

}  // namespace corvanta::apps::cli
