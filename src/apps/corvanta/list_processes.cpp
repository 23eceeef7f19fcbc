/*
 * Prints the running processes, narrowed by the optional filter, as a table in the fixed style set
 * here.
 */
#include "apps/corvanta/list_processes.hpp"

#include "apps/host/process_table.hpp"
#include "base/logger_of.hpp"

namespace corvanta::apps::cli {

constexpr auto lg = &base::log::logger_of<"corvanta">;

void list_processes(std::ostream& out, sniffer::ProcessSniffer& sniffer, const std::optional<std::string>& filter) {
    lg().info("正在枚举当前系统运行中的进程...");
    // Static, so the style is built on the first call and reused.
    static const host::ProcessTableStyle style{8, 30, "进程名 (EXE)", "完整物理路径", 90,
                                               "<无读取权限或系统核心进程>", "共发现 ", " 个运行中的进程。\n"};
    host::print_process_table(out, host::filter_processes(sniffer.list_processes(), filter), style);
    out.flush();
}

}  // namespace corvanta::apps::cli
