// "agent.yaml": the agent's own configuration (never "config.yaml"). Every
// key is optional; a missing file means the built-in defaults, so the agent
// runs without any file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "proto/config.hpp"

namespace corvanta::apps::agent {

struct AgentConfig {
    std::string agent_id;                       // default "linux-agent-<pid>"
    std::string listen_addr = "127.0.0.1:1080";  // host and port of the SOCKS5 server
    std::optional<std::string> hub_addr;        // absent: no hub reporting
    std::uint64_t watchdog_interval_secs = 10;  // at least 1
    std::vector<proto::OutboundConfig> outbounds;
    std::vector<proto::RuleConfig> rules;

    bool operator==(const AgentConfig&) const = default;
};

// The defaults, named after the agent's process identifier: outbounds
// "direct" and "local-socks" (SOCKS5 127.0.0.1:10808); rules sending curl,
// git, python3, code-server and docker to "local-socks", everything else
// "direct".
AgentConfig default_agent_config(std::uint32_t pid);

// Reads one YAML document (an empty one, or comments only, gives the
// defaults). Unknown keys are skipped whatever their value; a key given twice
// fails naming it; a null or valueless `hub_addr` is absent while "" is a
// present, empty address; `watchdog_interval_secs` is an unquoted whole
// number from 1 (the watchdog cannot run with a period of 0); a present list
// replaces the default one, even when empty.
base::Result<AgentConfig> parse_agent_config(std::string_view text, std::uint32_t pid);

// Whether loading logs its line (target "corvanta_agent"): `run` does,
// `test-rule` does not.
enum class LoadLog { Run, Quiet };

// A path that does not name anything gives the defaults; otherwise the file
// is read ("读取配置文件 <path> 失败", also for a folder or text that is not
// UTF-8) and parsed ("解析 Agent 配置 YAML 失败").
base::Result<AgentConfig> load_agent_config(const std::filesystem::path& path, LoadLog log);

// The outbound of a flow that no rule matches: the first outbound's tag,
// "direct" when there is none.
std::string fallback_outbound(const AgentConfig& config);

}  // namespace corvanta::apps::agent
