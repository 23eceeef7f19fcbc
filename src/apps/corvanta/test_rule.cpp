#include "apps/corvanta/test_rule.hpp"

#include "base/decimal_port.hpp"
#include "apps/host/engine_from_file.hpp"

namespace corvanta::apps::cli {

proto::TargetAddr parse_test_target(std::string_view text) {
    if (auto addr = base::SocketAddr::parse(text)) return proto::TargetAddr(*addr);
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return proto::TargetAddr::domain(std::string(text), 80);
    std::string_view host = text.substr(0, colon);
    std::string_view rest = text.substr(colon + 1);
    std::string_view port_text = rest.substr(0, rest.find(':'));
    return proto::TargetAddr::domain(std::string(host), base::parse_decimal_port(port_text).value_or(80));
}

base::Result<void> test_rule(std::ostream& out, const TestRule& args) {
    auto engine = host::engine_from_file(args.config);
    if (!engine) return std::move(engine).error();
    auto decision = engine->route(host::test_flow(args.process, parse_test_target(args.target)));

    const std::string rule(16, '=');
    out << "\n" << rule << " 规则匹配测试结果 " << rule << "\n";
    out << "测试进程: " << args.process << "\n";
    out << "测试目标: " << args.target << "\n";
    out << "命中规则: [" << decision.rule_name << "]\n";
    out << "出站动作: [" << decision.outbound << "]\n";
    out << std::string(51, '=') << "\n\n";
    out.flush();
    return base::ok();
}

}  // namespace corvanta::apps::cli
