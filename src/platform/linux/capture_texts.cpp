#include "platform/capture_texts.hpp"

#include <fmt/format.h>

namespace corvanta::platform {

std::string adapter_open_failed_text(std::string_view error) {
    return fmt::format(
        "未能创建 TUN 虚拟网卡（Linux 虚拟网卡需要 root 或 CAP_NET_ADMIN 权限，"
        "且须在独立的网络命名空间中运行或设置 CORVANTA_ALLOW_HOST_CAPTURE=1）: {}",
        error);
}

std::string_view capture_rights_hint() {
    return "提示: 若需使用系统级底层透明虚拟网卡分流，请以 root 身份（或授予 CAP_NET_ADMIN 能力）"
           "在独立的网络命名空间中运行；确需接管本机网络时请设置 CORVANTA_ALLOW_HOST_CAPTURE=1。";
}

// No library on Linux: the kernel's TUN driver serves the adapter.
std::string adapter_source_text(std::string_view) { return "使用 TUN 设备: /dev/net/tun"; }

std::string_view engine_idle_diagnosis() {
    return "网络引擎处于待命状态，尚未启动流量接管，请检查是否以 root 或 CAP_NET_ADMIN 权限运行。";
}

std::string_view elevation_request_text() { return "当前未以 root 权限运行，正在通过 pkexec 请求提权..."; }

std::string_view elevation_refused_text() {
    return "Corvanta 依赖 TUN 虚拟网卡进行进程级透明分流，必须拥有 root 权限（或 CAP_NET_ADMIN 能力）才能正常工作。\n\n"
           "请在 pkexec 的认证窗口中允许提权，或以 root 身份启动。";
}

// Asking through pkexec would fail after the user had read a request for a
// window that never comes; say what to do instead.
std::string elevation_tool_missing_text(std::string_view program) {
    return fmt::format(
        "Corvanta 依赖 TUN 虚拟网卡进行进程级透明分流，必须拥有 root 权限（或 CAP_NET_ADMIN 能力）才能正常工作。\n\n"
        "本机未安装 pkexec，无法请求提权。请以 root 身份启动，例如在终端中运行: sudo {}",
        program);
}

}  // namespace corvanta::platform
