// The web view of the main window on Windows: a WebView2 controller in the
// window's client area. Made and used on the window's thread only, which
// must be in a single-threaded COM apartment; WebView2 answers through that
// thread's messages.
#pragma once

#include <windows.h>
#include <wrl/client.h>

#include <functional>
#include <memory>

#include "platform/desktop/window_shell.hpp"
#include "platform/windows/desktop/webview2_api.hpp"

namespace corvanta::platform::desktop {

class WebView2Host final : public WebView {
public:
    WebView2Host(HWND parent, Microsoft::WRL::ComPtr<webview2::ICoreWebView2Controller> controller,
                 Microsoft::WRL::ComPtr<webview2::ICoreWebView2> view);
    ~WebView2Host() override;

    // ExecuteScript; its result and any error are dropped.
    void run_script(const std::string& script) override;

    // Fills the parent's client area again (after WM_SIZE).
    void fit();

    // Called once when the host goes away, so that its window stops using it.
    void on_destroy(std::function<void()> forget) { forget_ = std::move(forget); }

private:
    HWND parent_;
    Microsoft::WRL::ComPtr<webview2::ICoreWebView2Controller> controller_;
    Microsoft::WRL::ComPtr<webview2::ICoreWebView2> view_;
    std::function<void()> forget_;
};

// Creates the environment, the controller in `parent` and its settings, adds
// the guard script for every document of the top frame and navigates to the
// address. Returns once the page is on its way; the window's messages are
// handled meanwhile.
base::Result<std::unique_ptr<WebView2Host>> create_webview2(HWND parent, const WebViewSettings& settings);

}  // namespace corvanta::platform::desktop
