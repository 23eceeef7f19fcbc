// The window system as the desktop program uses it: one event loop on the
// main thread, the main window, the web view inside it, a menu, the tray
// icon and the window backdrop. Linux: GTK 3, WebKitGTK and GtkStatusIcon;
// Windows: Win32 windows, Shell_NotifyIconW and the desktop window manager.
//
// Everything here belongs to the thread that created the shell and is used
// only on it. No exception leaves a callback of the window system: what a
// callback throws goes to the failure handler given to create_window_shell.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/desktop/event_queue.hpp"
#include "platform/desktop/rgba_image.hpp"

namespace corvanta::platform::desktop {

// What the event loop reports to its handler.
enum class WindowEvent {
    close_requested,     // the user asked to close the main window
    destroyed,           // the main window was destroyed
    activate_requested,  // a second start of the program asked for the window
    events_cleared,      // everything of the loop's current wake-up is handled
    loop_exiting,        // the last event; the loop ends after it
};

// What the loop does after the handler returns: sleep until the next event,
// or end with an exit code. Once told to end, it stays so.
class ControlFlow {
public:
    void set_wait() {}
    void set_exit(int code) {
        if (!exit_code_) exit_code_ = code;
    }
    const std::optional<int>& exit_code() const { return exit_code_; }

private:
    std::optional<int> exit_code_;
};

// A picture converted for the window system (window icon, tray image).
class Icon {
public:
    virtual ~Icon() = default;
};

struct WindowAttributes {
    std::string title;
    // Client-area sizes in logical pixels.
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    std::shared_ptr<const Icon> icon;  // none: the system's default
    bool visible = true;
};

class MainWindow {
public:
    virtual ~MainWindow() = default;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual bool is_minimized() const = 0;
    // Back from the minimised state.
    virtual void restore() = 0;
    // To the front; the system does so only for a visible window that is not
    // minimised.
    virtual void focus() = 0;
};

struct WebViewSettings {
    std::string url;
    bool transparent = false;
    Rgba background;
    // Runs in the top frame only, before the page's own scripts, on every
    // document.
    std::string guard_script;
    // Extra command-line switches of the browser engine (WebView2 only).
    std::string browser_arguments;
};

class WebView {
public:
    virtual ~WebView() = default;
    // Runs script text in the page; the result and any error are dropped.
    virtual void run_script(const std::string& script) = 0;
};

class Menu {
public:
    virtual ~Menu() = default;
    // Appends the item that create_menu_item made under `id`.
    virtual base::VoidResult append_item(const std::string& id) = 0;
    virtual base::VoidResult append_separator() = 0;
};

// The icon in the notification area; removed when destroyed.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;
};

class WindowShell {
public:
    using Handler = std::function<void(WindowEvent, ControlFlow&)>;

    virtual ~WindowShell() = default;

    virtual base::Result<std::shared_ptr<const Icon>> window_icon(const RgbaImage& image) = 0;
    virtual base::Result<std::unique_ptr<MainWindow>> create_window(const WindowAttributes& attributes) = 0;

    // The system backdrops behind the window's content; an error when the
    // running system does not offer them.
    virtual base::VoidResult apply_mica(MainWindow& window, bool dark_mode) = 0;
    virtual base::VoidResult apply_acrylic(MainWindow& window, Rgba tint) = 0;

    // A web view filling the window's client area, sent to settings.url.
    virtual base::Result<std::unique_ptr<WebView>> create_web_view(MainWindow& window,
                                                                  const WebViewSettings& settings) = 0;

    virtual std::unique_ptr<Menu> create_menu() = 0;
    // A text item; returns the identifier that the item's clicks carry.
    virtual std::string create_menu_item(const std::string& label, bool enabled) = 0;

    virtual base::Result<std::shared_ptr<const Icon>> tray_image(const RgbaImage& image) = 0;
    // The tray takes over the menu and opens it on a right click.
    virtual base::Result<std::unique_ptr<TrayIcon>> create_tray_icon(std::unique_ptr<Menu> menu,
                                                                     const std::string& tooltip,
                                                                     std::shared_ptr<const Icon> image) = 0;

    // Receiving ends of the queues that menu clicks and tray notifications
    // go to; the shell sends `events_cleared` after putting records in.
    virtual EventQueue<MenuEvent>& menu_events() = 0;
    virtual EventQueue<TrayEvent>& tray_events() = 0;

    // Runs the loop, calling `handler` for every event, until the handler
    // asks it to end; returns that exit code after the `loop_exiting` event.
    virtual int run(Handler handler) = 0;
};

// Called on the main thread with what a callback of the window system threw.
using CallbackFailure = std::function<void(std::exception_ptr)>;

// How the back ends enter their own code from a callback of the window
// system: nothing thrown crosses into the system's C code.
template <class F>
void run_guarded(const CallbackFailure& on_failure, F&& body) noexcept {
    try {
        body();
    } catch (...) {
        try {
            if (on_failure) on_failure(std::current_exception());
        } catch (...) {
        }
    }
}

// Creates the event loop on the calling thread (the main thread); fails when
// the window system cannot be reached.
base::Result<std::unique_ptr<WindowShell>> create_window_shell(CallbackFailure on_failure);

}  // namespace corvanta::platform::desktop
