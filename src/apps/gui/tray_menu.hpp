// The tray icon and its menu. The menu, top to bottom:
//   Corvanta 企业级分流控制台 (disabled) | 打开控制台, 最小化到托盘 |
//   分流模式 ... , 服务状态 ... (disabled) | 重新加载分流规则, 检查在线更新...,
//   关于 Corvanta | 退出 Corvanta
// The menu gives each item its identifier; the program keeps those of the
// six command items.
#pragma once

#include <memory>
#include <string>

#include "base/result.hpp"
#include "platform/desktop/window_shell.hpp"

namespace corvanta::apps::gui {

inline constexpr const char* kTrayTooltip = "Corvanta 企业级网络路由中枢 (运行中)";

struct TrayMenuIds {
    std::string open;
    std::string hide;
    std::string reload;
    std::string update;
    std::string about;
    std::string exit;
};

struct Tray {
    std::unique_ptr<platform::desktop::TrayIcon> icon;
    TrayMenuIds ids;
};

// Builds the menu, the 32-pixel image and the icon, and logs that the tray
// is ready. Any error ends the program's start-up.
base::Result<Tray> create_tray(platform::desktop::WindowShell& shell);

}  // namespace corvanta::apps::gui
