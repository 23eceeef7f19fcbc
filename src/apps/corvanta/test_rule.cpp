#include "apps/corvanta/test_rule.hpp"

#include <fmt/format.h>

#include "apps/host/engine_from_file.hpp"
#include "apps/host/result_banner.hpp"
#include "apps/host/test_target.hpp"
#include "proxy/dispatcher.hpp"

namespace corvanta::apps::cli {

base::Result<void> test_rule(std::ostream& out, const TestRule& args) {
    auto engine = host::engine_from_file(args.config);
    if (!engine) return std::move(engine).error();
    const auto target = host::parse_test_target(args.target, host::kServiceTargetReading);
    const auto decision = engine->route(host::test_flow(args.process, target));

    static constexpr host::RuleReport kReport{{"规则匹配测试结果", 51}, "测试进程: ", "测试目标: "};
    const std::string real = real_outbound_line(*engine->dispatcher()->load(), decision.outbound);
    host::print_rule_report(out, kReport, args.process, args.target, decision.rule_name, decision.outbound, real);
    return base::ok();
}

std::string real_outbound_line(const proxy::OutboundDispatcher& dispatcher, std::string_view tag) {
    const auto real = dispatcher.resolved_tag(tag);
    if (!real) return fmt::format("实际出站: 无 (出站 [{}] 不存在，且没有可用的代理出站，连接将被关闭)", tag);
    if (*real == tag) return {};
    if (dispatcher.has(tag)) return fmt::format("实际出站: [{}] (出站 [{}] 指向第一个代理出站)", *real, tag);
    return fmt::format("实际出站: [{}] (出站 [{}] 不存在，连接改走第一个代理出站)", *real, tag);
}

}  // namespace corvanta::apps::cli
