/*
 * Prints the framed results of one-shot commands; the rule report builds its labelled lines and
 * passes them to the general banner printer.
 */
#include "apps/host/result_banner.hpp"

namespace corvanta::apps::host {

void print_banner(std::ostream& out, const Banner& banner, std::initializer_list<std::string_view> lines) {
    const std::string rule(16, '=');
    out << "\n" << rule << " " << banner.title << " " << rule << "\n";
    for (std::string_view line : lines) out << line << "\n";
    // The width comes from the caller, not from the title: a ten-column title gives a top line of
    // 16+1+10+1+16 = 44.
    out << std::string(banner.closing_width, '=') << "\n\n";
    out.flush();
}

std::string matched_rule_line(std::string_view rule) { return "命中规则: [" + std::string(rule) + "]"; }

void print_rule_report(std::ostream& out, const RuleReport& report, std::string_view process,
                       std::string_view target, std::string_view rule, std::string_view outbound,
                       std::string_view after) {
    // These strings own the text that the views in either list below point to.
    const std::string process_line = std::string(report.process_label) + std::string(process);
    const std::string target_line = std::string(report.target_label) + std::string(target);
    const std::string rule_line = matched_rule_line(rule);
    const std::string outbound_line = "出站动作: [" + std::string(outbound) + "]";
    // A braced list has a fixed length, and an empty view in it would print a blank line.
    if (after.empty()) {
        print_banner(out, report.banner, {process_line, target_line, rule_line, outbound_line});
    } else {
        print_banner(out, report.banner, {process_line, target_line, rule_line, outbound_line, after});
    }
}

}  // namespace corvanta::apps::host
