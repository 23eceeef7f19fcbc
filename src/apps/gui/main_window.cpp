/*
 * Builds the window side in the order its parts depend on each other, runs the event loop and ends
 * the process with the loop's code. The two adapter classes let the backdrop and event code work
 * through small interfaces instead of the shell and the service directly. Failures while building
 * return to the caller as errors, whereas exceptions from window callbacks or the reload thread go
 * to report_crash.
 */
#include "apps/gui/main_window.hpp"

#include <chrono>
#include <thread>

#include "apps/gui/app_icon.hpp"
#include "apps/gui/backdrop.hpp"
#include "apps/gui/crash_report.hpp"
#include "apps/gui/start_options.hpp"
#include "apps/gui/tray_menu.hpp"
#include "apps/gui/web_view_settings.hpp"
#include "apps/gui/window_events.hpp"
#include "apps/host/service.hpp"
#include "base/log.hpp"
#include "base/logger_of.hpp"
#include "platform/current_process.hpp"
#include "platform/desktop/desktop_process.hpp"
#include "platform/desktop/window_shell.hpp"

namespace corvanta::apps::gui {
namespace {

constexpr auto lg = &base::log::logger_of<"corvanta_gui">;

namespace desktop = platform::desktop;

// The result of the stop is discarded, so quitting goes on after this time even if the engine has
// not ended.
constexpr std::chrono::seconds kEngineStopWait{3};

// Binds one window to the shell for apply_backdrop. It holds plain references, so both must
// outlive it.
class WindowBackdrop final : public BackdropFacility {
public:
    WindowBackdrop(desktop::WindowShell& shell, desktop::MainWindow& window) : shell_(shell), window_(window) {}
    base::VoidResult apply_mica(bool dark_mode) override { return shell_.apply_mica(window_, dark_mode); }
    base::VoidResult apply_acrylic(desktop::Rgba tint) override { return shell_.apply_acrylic(window_, tint); }

private:
    desktop::WindowShell& shell_;
    desktop::MainWindow& window_;
};

class EngineServices final : public DesktopServices {
public:
    explicit EngineServices(std::shared_ptr<host::Service> service) : service_(std::move(service)) {}

    void stop_engine() override { stop_engine_and_wait(*service_); }
    void cleanup_split_routes() override { service_->remove_split_routes(); }
    void start_reload() override {
        // On a thread of its own: the window loop never waits for the file,
        // the locks or the node probes.
        std::thread([service = service_] {
            // The thread is detached and holds its own share of the service, so it does not depend
            // on this object's lifetime. The catch is needed because an exception leaving a
            // thread's function would call std::terminate; unlike on_callback_failure, it does not
            // call end_process.
            try {
                // Logged already; the user asked and must see why nothing
                // changed.
                if (auto reloaded = service->reload(); !reloaded) {
                    desktop::show_message_box(kReloadFailedCaption, reloaded.error().report(),
                                              desktop::MessageIcon::warning);
                }
            } catch (...) {
                report_crash(std::current_exception());
            }
        }).detach();
    }

private:
    std::shared_ptr<host::Service> service_;
};

// A failure inside a callback of the window system is a failure on the
// main thread.
void on_callback_failure(std::exception_ptr error) {
    report_crash(std::move(error));
    end_process(kInternalFailureExitCode);
}

}  // namespace

void end_process(int code) {
    // Must come first, since nothing of ours runs after the next call.
    base::log::flush_all();
    platform::end_process_now(code);
}

void stop_engine_and_wait(host::Service& service) { (void)service.stop(kEngineStopWait); }

base::Error run_window_side(std::uint16_t port, std::shared_ptr<host::Service> service,
                            const std::vector<std::string>& arguments) {
    // Everything from here to the loop is a local of this function, so an early error return
    // destroys what was already built, in reverse order.
    auto shell = desktop::create_window_shell(&on_callback_failure);
    if (!shell) return std::move(shell).error();

    desktop::WindowAttributes attributes;
    attributes.title = kMainWindowTitle;
    attributes.width = kWindowWidth;
    attributes.height = kWindowHeight;
    attributes.min_width = kWindowMinWidth;
    attributes.min_height = kWindowMinHeight;
    // The icon is optional: when it cannot be made, start-up goes on without one.
    if (auto icon = make_window_icon(**shell)) attributes.icon = std::move(*icon);

    const bool hidden = is_start_hidden(arguments);
    if (hidden) {
        lg().info("检测到 --minimized 启动参数，Corvanta 正在静默启动至 Windows 系统托盘常驻后台");
    }
    attributes.visible = !hidden;

    auto window = (*shell)->create_window(attributes);
    if (!window) return std::move(window).error();

    // Applied before the web view is created, because the kind that took effect decides whether
    // the page's background is transparent.
    WindowBackdrop facility(**shell, **window);
    const BackdropKind backdrop = apply_backdrop(desktop::system_version(), facility);

    auto web_view = (*shell)->create_web_view(**window, web_view_settings(port, backdrop));
    if (!web_view) return std::move(web_view).error();

    auto tray = create_tray(**shell);
    if (!tray) return std::move(tray).error();

    EngineServices services(std::move(service));
    // Built from the locals above and captured by reference in the loop's handler, so all of them
    // must stay in place while run is active. The last value matches attributes.visible.
    DesktopEventState event_state{tray->ids,
                                  **window,
                                  **web_view,
                                  (*shell)->menu_events(),
                                  (*shell)->tray_events(),
                                  services,
                                  !hidden};
    const int code = (*shell)->run([&event_state](desktop::WindowEvent event, desktop::ControlFlow& flow) {
        handle_window_event(event, flow, event_state);
    });
    // Does not return, which is why no error follows and the window, tray and service locals are
    // not destroyed here.
    end_process(code);
}

}  // namespace corvanta::apps::gui
