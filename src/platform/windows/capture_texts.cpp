#include "platform/capture_texts.hpp"

#include <fmt/format.h>

namespace corvanta::platform {

std::string adapter_open_failed_text(std::string_view error) {
    return fmt::format("未能创建 Wintun 虚拟驱动（Windows 虚拟网卡需要管理员权限）: {}", error);
}

std::string_view capture_rights_hint() {
    return "提示: 若需使用系统级底层透明虚拟网卡分流，请右键选择【以管理员身份运行】。";
}

std::string adapter_source_text(std::string_view library_path) {
    return fmt::format("使用 Wintun 动态库路径: {}", library_path);
}

std::string_view engine_idle_diagnosis() {
    return "网络引擎处于待命状态，尚未启动流量接管，请检查是否以管理员权限运行。";
}

std::string_view elevation_request_text() { return "当前未以管理员权限运行，正在请求 Windows UAC 提权..."; }

std::string_view elevation_refused_text() {
    return "Corvanta 依赖 Wintun 虚拟网卡驱动进行进程级透明分流，必须拥有管理员权限才能正常工作。\n\n"
           "请在启动时允许 Windows 用户账户控制 (UAC) 提权申请。";
}

// The shell's "runas" verb is always there: this box is never shown here,
// but its remedy would be the same one.
std::string elevation_tool_missing_text(std::string_view) {
    return "Corvanta 依赖 Wintun 虚拟网卡驱动进行进程级透明分流，必须拥有管理员权限才能正常工作。\n\n"
           "请右键选择【以管理员身份运行】启动 Corvanta。";
}

}  // namespace corvanta::platform
