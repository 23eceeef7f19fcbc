/*
 * Routes one made-up flow through an engine built from the configuration file and prints the
 * decision. The same dispatcher that the engine holds then tells where the chosen outbound tag
 * really leads. After the report, the configured rules are walked again to find those that a bare
 * process name could not have met, so that a missing match is not mistaken for a faulty rule.
 */
#include "apps/corvanta/test_rule.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "apps/host/engine_from_file.hpp"
#include "apps/host/result_banner.hpp"
#include "apps/host/test_target.hpp"
#include "proxy/dispatcher.hpp"
#include "router/compiled_rule.hpp"

namespace corvanta::apps::cli {

base::Result<void> test_rule(std::ostream& out, const TestRule& args) {
    auto engine = host::engine_from_file(args.config);
    if (!engine) return std::move(engine).error();
    const auto target = host::parse_test_target(args.target, host::kServiceTargetReading);
    const auto decision = engine->route(host::test_flow(args.process, target));

    static constexpr host::RuleReport kReport{{"规则匹配测试结果", 51}, "测试进程: ", "测试目标: "};
    // The loaded dispatcher is only held until the end of this statement; that is enough because
    // the line comes back as a string of its own.
    const std::string real = real_outbound_line(*engine->dispatcher()->load(), decision.outbound);
    host::print_rule_report(out, kReport, args.process, args.target, decision.rule_name, decision.outbound, real);
    for (const auto& line : untried_path_rule_lines(engine->config().rules, args.process, decision.rule_name))
        out << line << "\n";
    out.flush();
    return base::ok();
}

namespace {

bool has_path_separator(std::string_view text) { return text.find_first_of("/\\") != std::string_view::npos; }

// An application pattern that only a path can meet: what it requires of the
// candidate (the pattern without its wildcards) holds a path separator.
bool needs_a_path(std::string_view pattern) {
    // At most one star goes from each end: "*\chrome.exe" leaves "\chrome.exe", which needs a
    // path, while "*chrome*" leaves "chrome", which does not.
    if (pattern.starts_with('*')) pattern.remove_prefix(1);
    if (pattern.ends_with('*')) pattern.remove_suffix(1);
    return has_path_separator(pattern);
}

}  // namespace

std::vector<std::string> untried_path_rule_lines(const std::vector<proto::RuleConfig>& rules,
                                                 std::string_view process, std::string_view matched) {
    std::vector<std::string> lines;
    if (has_path_separator(process)) return lines;
    for (const auto& rule : rules) {
        if (rule.name == matched) break;
        const auto compiled = router::CompiledRule::compile(rule);
        // A rule without an application list does not depend on the form of the process name.
        if (!compiled.applications) continue;
        const auto& patterns = *compiled.applications;
        // The first such pattern is enough, so a rule with several path entries still gives one
        // line. The iterator points into `compiled` and must be used before this pass of the loop
        // ends.
        const auto path = std::find_if(patterns.begin(), patterns.end(), [](const auto& p) { return needs_a_path(p); });
        if (path == patterns.end()) continue;
        // Only a pattern without a star can be offered as a literal -p value; "*\chrome.exe" is no
        // real path.
        const bool exact = path->find('*') == std::string::npos;
        lines.push_back(fmt::format("未测试: 规则 [{}] 的应用 \"{}\" 只能按程序的完整路径命中，只给出名称的 -p 不会命中它；"
                                    "请用 -p 给出程序的完整路径再测试{}",
                                    rule.name, *path, exact ? " (如 -p " + *path + ")" : std::string()));
    }
    return lines;
}

std::string real_outbound_line(const proxy::OutboundDispatcher& dispatcher, std::string_view tag) {
    const auto real = dispatcher.resolved_tag(tag);
    if (!real) return fmt::format("实际出站: 无 (出站 [{}] 不存在，且没有可用的代理出站，连接将被关闭)", tag);
    // Past this point the tag leads elsewhere, and has() only separates a configured tag that
    // stands for another from one that is not configured.
    if (*real == tag) return {};
    if (dispatcher.has(tag)) return fmt::format("实际出站: [{}] (出站 [{}] 指向第一个代理出站)", *real, tag);
    return fmt::format("实际出站: [{}] (出站 [{}] 不存在，连接改走第一个代理出站)", *real, tag);
}

}  // namespace corvanta::apps::cli
