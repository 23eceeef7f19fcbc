#include "apps/host/process_table.hpp"

#include "apps/host/text_columns.hpp"
#include "base/unicode.hpp"
#include "platform/path_text.hpp"

namespace corvanta::apps::host {

std::vector<proto::ProcessInfo> filter_processes(const std::vector<proto::ProcessInfo>& processes,
                                                 const std::optional<std::string>& filter) {
    if (!filter) return processes;
    std::string needle = base::to_lowercase(*filter);
    std::vector<proto::ProcessInfo> kept;
    for (const auto& p : processes) {
        if (base::to_lowercase(p.name).find(needle) != std::string::npos) kept.push_back(p);
    }
    return kept;
}

void print_process_table(std::ostream& out, const std::vector<proto::ProcessInfo>& processes,
                         const ProcessTableStyle& style) {
    out << "\n"
        << pad_right("PID", style.pid_width) << " " << pad_right(style.name_header, style.name_width) << " "
        << style.path_header << "\n";
    out << std::string(style.rule_width, '-') << "\n";
    for (const auto& p : processes) {
        std::string path = style.unreadable_path;
        if (p.path) {
            // A path that is not valid text (bytes that are not UTF-8 on
            // Linux, an unpaired surrogate on Windows) is shown like an
            // unreadable one rather than as broken text.
            if (auto text = platform::path_to_utf8(*p.path)) path = std::move(*text);
        }
        out << pad_right(std::to_string(p.pid), style.pid_width) << " " << pad_right(p.name, style.name_width) << " "
            << path << "\n";
    }
    out << "\n" << style.count_before << processes.size() << style.count_after;
}

}  // namespace corvanta::apps::host
