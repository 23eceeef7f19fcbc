/*
 * Lays the keys of a YAML file over built-in defaults. Loading finds the process identifier,
 * checks the path, reads the text and passes both to the parser. The parser begins with a complete
 * default configuration and overwrites just the fields whose keys occur, so no separate step fills
 * gaps. A failed read or parse ends the load with an error; it does not fall back to the defaults.
 */
#include "apps/agent/agent_config.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/logger_of.hpp"
#include "base/service_constants.hpp"
#include "base/text_file.hpp"
#include "platform/current_process.hpp"
#include "platform/path_text.hpp"
#include "proto/yaml_record_reader.hpp"
#include "router/rule_engine.hpp"

namespace corvanta::apps::agent {
namespace {

constexpr auto lg = &base::log::logger_of<"corvanta_agent">;

using base::Result;

// A key's position here is its case number in parse_agent_config, from 0 for "agent_id" to 5 for
// "rules", which the default branch takes. Reordering or inserting a key means changing the switch
// too.
constexpr std::string_view kKeys[] = {"agent_id", "listen_addr", "hub_addr", "watchdog_interval_secs", "outbounds",
                                      "rules"};

proto::RuleConfig rule(std::string name, std::optional<std::vector<std::string>> applications, std::string outbound) {
    proto::RuleConfig r;
    r.name = std::move(name);
    r.applications = std::move(applications);
    r.outbound = std::move(outbound);
    return r;
}

// The path as the user passed it, for messages.
std::string path_text(const std::filesystem::path& path) {
    // Text that does not convert still has to appear in a message, so the path's u8string is then
    // copied byte by byte.
    if (auto text = platform::path_to_utf8(path)) return *text;
    auto bytes = path.u8string();
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

AgentConfig default_agent_config(std::uint32_t pid) {
    AgentConfig c;
    // For pid 4321 this is "linux-agent-4321", so the identifier follows the process unless the
    // file sets one.
    c.agent_id = fmt::format("linux-agent-{}", pid);
    // Order matters: fallback_outbound takes the first entry, so "direct" stays in front. The tags
    // must match those the rules below use, also when a file replaces just one of the two lists.
    c.outbounds = {
        {"direct", proto::OutboundProtocol::direct()},
        {base::kLocalSocksTag,
         proto::OutboundProtocol::socks5({base::kLocalProxyHost, base::kLocalProxyPort, std::nullopt, std::nullopt})},
    };
    c.rules = {
        rule("开发环境工具走代理", std::vector<std::string>{"curl", "git", "python3", "code-server", "docker"},
             base::kLocalSocksTag),
        rule("默认直连出站", std::nullopt, "direct"),
    };
    return c;
}

Result<AgentConfig> parse_agent_config(std::string_view text, std::uint32_t pid) {
    // Local until the end, so a failure halfway through the keys returns the error alone and no
    // half-filled configuration.
    AgentConfig config = default_agent_config(pid);
    CV_TRY_ASSIGN(auto doc, proto::yaml::Document::parse_or_empty(text));
    if (doc.empty()) return config;
    proto::yaml::RecordReader in(doc);
    CV_TRY(in.read_record("struct AgentConfig", kKeys, [&](int k) -> Result<void> {
        switch (k) {
            case 0: { CV_TRY_ASSIGN(config.agent_id, in.read_text()); return {}; }
            case 1: { CV_TRY_ASSIGN(config.listen_addr, in.read_text()); return {}; }
            case 2: { CV_TRY_ASSIGN(config.hub_addr, in.read_optional_text()); return {}; }
            case 3: {
                CV_TRY_ASSIGN(config.watchdog_interval_secs, in.read_u64(1, "a period of at least 1 second"));
                return {};
            }
            case 4: return in.read_outbounds(config.outbounds);
            default: return in.read_rules(config.rules);
        }
    }));
    return config;
}

Result<AgentConfig> load_agent_config(const std::filesystem::path& path, LoadLog log) {
    const std::uint32_t pid = platform::current_process_id();
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // An error from status counts as a missing path. A folder exists, so it passes this check and
    // fails in the read below.
    if (ec || !std::filesystem::exists(status)) {
        if (log == LoadLog::Run) lg().info("未指定自定义配置文件，使用内建默认安全探针配置...");
        return default_agent_config(pid);
    }
    if (log == LoadLog::Run) lg().info("加载 Agent 配置文件: {}", path_text(path));
    auto text = base::read_utf8_file(path);
    if (!text) return std::move(text).error().context(fmt::format("读取配置文件 {} 失败", path_text(path)));
    auto config = parse_agent_config(*text, pid);
    if (!config) return std::move(config).error().context("解析 Agent 配置 YAML 失败");
    return config;
}

std::string fallback_outbound(const AgentConfig& config) {
    return router::default_outbound_tag(config.outbounds);
}

}  // namespace corvanta::apps::agent
