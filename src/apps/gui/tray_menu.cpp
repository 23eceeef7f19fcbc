/*
 * Creates the menu items, appends them in display order and moves the finished menu into the tray
 * icon. The caller gets the icon with the identifiers of the enabled items, by which menu events
 * can be told apart.
 */
#include "apps/gui/tray_menu.hpp"

#include "apps/gui/app_icon.hpp"
#include "base/logger_of.hpp"

namespace corvanta::apps::gui {

// Lies below "corvanta_gui", so the filter "corvanta_gui=debug" covers it too.
constexpr auto lg = &base::log::logger_of<"corvanta_gui::tray">;

base::Result<Tray> create_tray(platform::desktop::WindowShell& shell) {
    auto menu = shell.create_menu();
    // Created in this order; appended in the order shown.
    const auto title = shell.create_menu_item("Corvanta 企业级分流控制台", false);
    const auto mode = shell.create_menu_item("分流模式: 进程透明分流 (Wintun TUN)", false);
    const auto status = shell.create_menu_item("服务状态: 内核分流防护中", false);
    TrayMenuIds ids;
    ids.open = shell.create_menu_item("打开控制台", true);
    ids.hide = shell.create_menu_item("最小化到托盘", true);
    ids.reload = shell.create_menu_item("重新加载分流规则", true);
    ids.update = shell.create_menu_item("检查在线更新...", true);
    ids.about = shell.create_menu_item("关于 Corvanta", true);
    ids.exit = shell.create_menu_item("退出 Corvanta", true);

    const std::string separator;  // empty: a separator in the order below
    // The list holds pointers, and a separator is recognised by the address of `separator`, not by
    // its being empty, so an item's identifier is never mistaken for one. A new item must be both
    // created above and listed here.
    for (const std::string* id : std::initializer_list<const std::string*>{&title, &separator, &ids.open, &ids.hide, &separator, &mode, &status, &separator,
                      &ids.reload, &ids.update, &ids.about, &separator, &ids.exit}) {
        auto appended = id == &separator ? menu->append_separator() : menu->append_item(*id);
        if (!appended) return std::move(appended).error();
    }

    auto image = make_tray_icon(shell);
    if (!image) return std::move(image).error();
    auto icon = shell.create_tray_icon(std::move(menu), kTrayTooltip, std::move(*image));
    if (!icon) return std::move(icon).error();

    lg().info("企业级系统托盘图标与上下文菜单已初始化");
    return Tray{std::move(*icon), std::move(ids)};
}

}  // namespace corvanta::apps::gui
