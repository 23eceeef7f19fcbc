#include "apps/host/result_banner.hpp"

namespace corvanta::apps::host {

void print_banner(std::ostream& out, const Banner& banner, std::initializer_list<std::string_view> lines) {
    const std::string rule(16, '=');
    out << "\n" << rule << " " << banner.title << " " << rule << "\n";
    for (std::string_view line : lines) out << line << "\n";
    out << std::string(banner.closing_width, '=') << "\n\n";
    out.flush();
}

std::string matched_rule_line(std::string_view rule) { return "命中规则: [" + std::string(rule) + "]"; }

void print_rule_report(std::ostream& out, const RuleReport& report, std::string_view process,
                       std::string_view target, std::string_view rule, std::string_view outbound) {
    print_banner(out, report.banner,
                 {std::string(report.process_label) + std::string(process),
                  std::string(report.target_label) + std::string(target), matched_rule_line(rule),
                  "出站动作: [" + std::string(outbound) + "]"});
}

}  // namespace corvanta::apps::host
