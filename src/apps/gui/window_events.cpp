/*
 * Turns window-loop events, tray menu records and tray icon clicks into changes of the main
 * window, scripts run in the page and calls on DesktopServices. handle_window_event takes each
 * loop event; queued menu and tray records wait until events_cleared, when both queues are
 * emptied. The show, hide and toggle functions share window_visible, which follows their own calls
 * and not the window's real state.
 */
#include "apps/gui/window_events.hpp"

#include "base/logger_of.hpp"

namespace corvanta::apps::gui {
namespace {

using platform::desktop::ControlFlow;
using platform::desktop::TrayEvent;
using platform::desktop::WindowEvent;

constexpr auto lg = &base::log::logger_of<"corvanta_gui">;

// Compares the id with each known one in turn; an id that matches none does nothing.
void run_menu_command(const std::string& id, ControlFlow& flow, DesktopEventState& state) {
    const TrayMenuIds& ids = state.ids;
    if (id == ids.open) {
        show_main_window(state);
    } else if (id == ids.hide) {
        hide_main_window(state);
    } else if (id == ids.reload) {
        lg().info("触发托盘指令: 重新加载分流规则与出站配置");
        state.services.start_reload();
    } else if (id == ids.update) {
        // The window comes up first, so that the dialog opened by the script is in view.
        show_main_window(state);
        state.web_view.run_script(kUpdateScript);
    } else if (id == ids.about) {
        show_main_window(state);
        state.web_view.run_script(kAboutScript);
    } else if (id == ids.exit) {
        lg().info("收到退出指令，Corvanta 正在安全退出...");
        // The engine ends before the split routes are removed, so that it is no longer running
        // when they go. loop_exiting makes the same two calls, so both must bear being repeated.
        state.services.stop_engine();
        state.services.cleanup_split_routes();
        flow.set_exit(0);
    }
}

// Everything queued is handled, also after the exit command: menu records
// first, then tray records.
void drain_queues(ControlFlow& flow, DesktopEventState& state) {
    while (auto record = state.menu_events.try_pop()) run_menu_command(record->id, flow, state);
    while (auto record = state.tray_events.try_pop()) {
        // The tray reports one record per physical left click.
        if (record->kind == TrayEvent::Kind::click && record->button == TrayEvent::Button::left)
            toggle_main_window(state);
    }
}

}  // namespace

void show_main_window(DesktopEventState& state) {
    // Checked apart from window_visible, because minimising does not change that flag.
    if (state.window.is_minimized()) state.window.restore();
    if (!state.window_visible) {
        state.window.show();
        state.window_visible = true;
    }
    state.window.focus();
}

void hide_main_window(DesktopEventState& state) {
    state.window.hide();
    state.window_visible = false;
}

void toggle_main_window(DesktopEventState& state) {
    if (state.window_visible) {
        hide_main_window(state);
    } else {
        show_main_window(state);
    }
}

void handle_window_event(WindowEvent event, ControlFlow& flow, DesktopEventState& state) {
    // Set before the event is handled, so that the exit command, run from drain_queues, can
    // replace it with set_exit.
    flow.set_wait();
    switch (event) {
        case WindowEvent::close_requested:
            lg().info("用户关闭主窗口，自动最小化到系统托盘常驻后台");
            hide_main_window(state);
            break;
        case WindowEvent::destroyed:
            lg().warn("收到主窗口 Destroyed 事件，主窗口已被销毁");
            break;
        case WindowEvent::activate_requested:
            show_main_window(state);
            break;
        case WindowEvent::loop_exiting:
            lg().info("事件循环即将结束，正在执行退出前的路由清理...");
            state.services.stop_engine();
            state.services.cleanup_split_routes();
            break;
        case WindowEvent::events_cleared:
            drain_queues(flow, state);
            break;
    }
}

}  // namespace corvanta::apps::gui
