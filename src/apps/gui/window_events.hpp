// The event handler of the desktop program's window loop: closing the main
// window only hides it, the tray menu's commands and left clicks on the tray
// icon show, hide and toggle it, ask the page for its dialogs, reload the
// rules, and end the program.
#pragma once

#include "apps/gui/tray_menu.hpp"
#include "platform/desktop/window_shell.hpp"

namespace corvanta::apps::gui {

inline constexpr const char* kUpdateScript = "if (typeof openAboutModal === 'function') openAboutModal('update');";
inline constexpr const char* kAboutScript = "if (typeof openAboutModal === 'function') openAboutModal('about');";

// What the handler does beyond the window and the page.
class DesktopServices {
public:
    virtual ~DesktopServices() = default;
    // Sends the engine its shutdown signal and waits (a few seconds at most)
    // until it has ended, its own route clean-up included.
    virtual void stop_engine() = 0;
    // The stateless removal of the split routes.
    virtual void cleanup_split_routes() = 0;
    // Starts a rule reload on a thread of its own and returns at once; a
    // thread that cannot be made is a fatal failure (thrown).
    virtual void start_reload() = 0;
};

// Owned by the handler for the life of the loop.
struct DesktopEventState {
    TrayMenuIds ids;
    platform::desktop::MainWindow& window;
    platform::desktop::WebView& web_view;
    platform::desktop::EventQueue<platform::desktop::MenuEvent>& menu_events;
    platform::desktop::EventQueue<platform::desktop::TrayEvent>& tray_events;
    DesktopServices& services;
    // Whether the window is shown, as far as this handler knows.
    bool window_visible = true;
};

void handle_window_event(platform::desktop::WindowEvent event, platform::desktop::ControlFlow& flow,
                         DesktopEventState& state);

// Restores a minimised window, shows a hidden one, and brings it forward.
void show_main_window(DesktopEventState& state);
void hide_main_window(DesktopEventState& state);
void toggle_main_window(DesktopEventState& state);

}  // namespace corvanta::apps::gui
