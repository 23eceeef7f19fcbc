#include "apps/corvanta/test_rule.hpp"

#include "apps/host/engine_from_file.hpp"
#include "apps/host/result_banner.hpp"
#include "apps/host/test_target.hpp"

namespace corvanta::apps::cli {

base::Result<void> test_rule(std::ostream& out, const TestRule& args) {
    auto engine = host::engine_from_file(args.config);
    if (!engine) return std::move(engine).error();
    const auto target = host::parse_test_target(args.target, host::kServiceTargetReading);
    const auto decision = engine->route(host::test_flow(args.process, target));

    static constexpr host::RuleReport kReport{{"规则匹配测试结果", 51}, "测试进程: ", "测试目标: "};
    host::print_rule_report(out, kReport, args.process, args.target, decision.rule_name, decision.outbound);
    return base::ok();
}

}  // namespace corvanta::apps::cli
