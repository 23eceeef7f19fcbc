#include "apps/corvanta/list_processes.hpp"

#include "apps/corvanta/text_columns.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "platform/path_text.hpp"

namespace corvanta::apps::cli {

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

void print_process_table(std::ostream& out, const std::vector<proto::ProcessInfo>& processes) {
    out << "\n" << pad_right("PID", 8) << " " << pad_right("进程名 (EXE)", 30) << " 完整物理路径\n";
    out << std::string(90, '-') << "\n";
    for (const auto& p : processes) {
        std::string path = "<无读取权限或系统核心进程>";
        if (p.path) {
            // A path that is not valid text (bytes that are not UTF-8 on
            // Linux, an unpaired surrogate on Windows) is shown like an
            // unreadable one rather than as broken text.
            if (auto text = platform::path_to_utf8(*p.path)) path = std::move(*text);
        }
        out << pad_right(std::to_string(p.pid), 8) << " " << pad_right(p.name, 30) << " " << path << "\n";
    }
    out << "\n共发现 " << processes.size() << " 个运行中的进程。\n";
}

void list_processes(std::ostream& out, sniffer::ProcessSniffer& sniffer, const std::optional<std::string>& filter) {
    base::log::target("corvanta").info("正在枚举当前系统运行中的进程...");
    print_process_table(out, filter_processes(sniffer.list_processes(), filter));
    out.flush();
}

}  // namespace corvanta::apps::cli
