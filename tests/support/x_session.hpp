// An X display of the test program's own for desktop tests: Xvfb on the
// first free display number (-displayfd), the openbox window manager and
// trayer, an XEmbed tray at the screen's top right corner. DISPLAY names it
// in our environment while the session lives, so that every program the
// test starts draws there. Every process is ended by its own id.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"

namespace corvanta::testing {

class XSession {
public:
    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 800;
    // The tray's one icon slot, centred here.
    static constexpr int kTrayIconX = kWidth - 16;
    static constexpr int kTrayIconY = 16;

    XSession();
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    // Display, window manager and tray are up.
    bool ready() const { return ready_; }
    const std::string& display() const { return display_; }
    // Why it is not ready.
    const std::string& problem() const { return problem_; }

    // Runs an X tool (xdotool, xprop, wmctrl, import) to its end.
    ProgramOutput tool(std::vector<std::string> argv, int seconds = 10) const;

    // The whole screen as a PNG file; false when it could not be taken.
    bool screenshot(const std::filesystem::path& file) const;

    // Red, green and blue of one pixel of a screenshot.
    static std::optional<std::array<int, 3>> pixel(const std::filesystem::path& png, int x, int y);

    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
    };
    // Where a window's client area is on the screen (xwininfo: xdotool's
    // getwindowgeometry counts a reparenting window manager's offset twice).
    std::optional<Geometry> geometry(const std::string& window) const;

    // How many colours a region of a screenshot has (1: nothing painted).
    static int colours(const std::filesystem::path& png, const Geometry& region);
    // A digest of a region's pixels, to see whether it changed.
    static std::string digest(const std::filesystem::path& png, const Geometry& region);

    // The visible top-level windows whose title is exactly `title`.
    std::vector<std::string> visible_windows(const std::string& title) const;

    // How long a wait may take before the test fails: a bound for a busy
    // 2-core machine, never a time the test expects (a wait ends as soon as
    // its condition holds).
    static constexpr int kPatience = 60;

    // Polls `condition` every 50 ms for at most `seconds`.
    template <class F>
    static bool eventually(F condition, int seconds = kPatience) {
        for (int i = 0; i < seconds * 20; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return condition();
    }

private:
    std::unique_ptr<RunningProgram> server_;
    std::unique_ptr<BackgroundProgram> window_manager_;
    std::unique_ptr<BackgroundProgram> tray_;
    std::string display_;
    std::string problem_;
    bool ready_ = false;
};

// Where desktop tests put their screenshots for review by eye:
// <build folder>/artifacts/desktop/.
std::filesystem::path desktop_artifacts();

}  // namespace corvanta::testing
