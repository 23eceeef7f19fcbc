// The window side of the desktop program, on the main thread: the event
// loop, the main window (hidden when started so), its backdrop, the web view
// with the dashboard of the control API on `port`, the tray, and the loop
// with its event handler until the process ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace corvanta::apps::host {
class Service;
}

namespace corvanta::apps::gui {

inline constexpr const char* kMainWindowTitle = "Corvanta 透明分流控制台";
inline constexpr int kWindowWidth = 1040;
inline constexpr int kWindowHeight = 660;
inline constexpr int kWindowMinWidth = 800;
inline constexpr int kWindowMinHeight = 500;
// The box of a tray reload whose file does not load.
inline constexpr const char* kReloadFailedCaption = "Corvanta - 重新加载分流规则失败";

// Returns only when the window, the web view or the tray cannot be made; the
// loop's end ends the process with its exit code.
base::Error run_window_side(std::uint16_t port, std::shared_ptr<host::Service> service,
                            const std::vector<std::string>& arguments);

// Sends the engine its shutdown signal and waits (3 s at most) until it has
// ended: it deletes the routes it recorded (bypass routes included) before
// it lowers its flag, and ending the process before that would leave them.
void stop_engine_and_wait(host::Service& service);

// Ends the process at once with `code`: the run time's workers never stop,
// so returning from main would destroy what they still use.
[[noreturn]] void end_process(int code);

}  // namespace corvanta::apps::gui
