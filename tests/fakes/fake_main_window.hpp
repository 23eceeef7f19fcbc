// The desktop program's main window and web view without a window system:
// the window keeps its state (shown, minimised) and both record what was
// asked of them, in order.
#pragma once

#include <string>
#include <vector>

#include "platform/desktop/window_shell.hpp"

namespace corvanta::testing {

class FakeMainWindow final : public platform::desktop::MainWindow {
public:
    void show() override {
        calls.push_back("show");
        shown = true;
    }
    void hide() override {
        calls.push_back("hide");
        shown = false;
    }
    bool is_minimized() const override { return minimized; }
    void restore() override {
        calls.push_back("restore");
        minimized = false;
    }
    void focus() override { calls.push_back("focus"); }

    bool shown = true;
    bool minimized = false;
    std::vector<std::string> calls;
};

class FakeWebView final : public platform::desktop::WebView {
public:
    void run_script(const std::string& script) override { scripts.push_back(script); }
    std::vector<std::string> scripts;
};

}  // namespace corvanta::testing
