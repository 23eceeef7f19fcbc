// The banner the one-shot sub-commands print their result in: an empty
// line, the title between two runs of 16 "=", one line per value, a closing
// run of "=" and an empty line.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>

namespace corvanta::apps::host {

struct Banner {
    std::string_view title;
    // The closing run's length, chosen per banner to match its title line.
    std::size_t closing_width;
};

// Each line is printed as given, followed by a line break; the stream is
// flushed, since log records share it.
void print_banner(std::ostream& out, const Banner& banner, std::initializer_list<std::string_view> lines);

// The labels a `test-rule` report uses for its process and its target.
struct RuleReport {
    Banner banner;
    std::string_view process_label;
    std::string_view target_label;
};

// `test-rule`'s report: the process and the target as typed, then the rule
// and the outbound the rules chose, and `after` when it is not empty (a line
// on where that outbound really goes).
void print_rule_report(std::ostream& out, const RuleReport& report, std::string_view process,
                       std::string_view target, std::string_view rule, std::string_view outbound,
                       std::string_view after = {});

// "命中规则: [{rule}]", which every rule report and `launch` print.
std::string matched_rule_line(std::string_view rule);

}  // namespace corvanta::apps::host
