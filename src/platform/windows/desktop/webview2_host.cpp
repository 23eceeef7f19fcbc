#include "platform/windows/desktop/webview2_host.hpp"

#include "base/logger_of.hpp"
#include "platform/path_text.hpp"
#include "platform/windows/desktop/webview2_objects.hpp"
#include "platform/windows/desktop/webview2_runtime.hpp"
#include "platform/windows/win32_error.hpp"

namespace corvanta::platform::desktop {
namespace {

constexpr auto lg = &base::log::logger_of<"corvanta_gui">;

using Microsoft::WRL::ComPtr;
namespace wv = webview2;

// How long one step of the creation may take: a first start of the runtime
// makes its user data folder and can take seconds, but a runtime that never
// answers must not leave the program without a window and without a report.
constexpr ULONGLONG kAnswerLimitMs = 60'000;

// What a completion handler reports, shared with the handler: the runtime
// may still call it after we stopped waiting.
template <class T>
struct Answer {
    bool done = false;
    HRESULT result = E_FAIL;
    ComPtr<T> value;
};

// Handles the thread's messages until `done` holds: WebView2's completions
// arrive through them. A request to end the loop is put back for the loop.
base::VoidResult wait_for(const bool& done, const std::string& what) {
    const ULONGLONG deadline = ::GetTickCount64() + kAnswerLimitMs;
    while (!done) {
        MSG msg;
        while (!done && ::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                ::PostQuitMessage(int(msg.wParam));
                return base::Error("等待" + what + "时窗口被要求关闭");
            }
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        if (done) break;
        const ULONGLONG now = ::GetTickCount64();
        if (now >= deadline) return base::Error(what + "在 60 秒内没有答复");
        ::MsgWaitForMultipleObjectsEx(0, nullptr, DWORD(deadline - now), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
    return base::ok();
}

base::Error failed(HRESULT result, const std::string& step) { return std::move(hresult_error(result)).context(step); }

// WebView2 runs document scripts in every frame; the guard is the top
// frame's only.
std::wstring top_frame_only(const std::string& script) {
    return widen("if (window.top === window.self) {\n" + script + "\n}\n");
}

base::Result<ComPtr<wv::ICoreWebView2Environment>> create_environment(const WebViewSettings& settings) {
    auto source = wv::find_environment_source();
    if (!source) return std::move(source).error();
    if (source->kind == wv::EnvironmentSource::Kind::loader)
        lg().info("WebView2: {}", path_to_utf8_lossy(source->library));
    else
        lg().info("WebView2 运行时 {}: {}", source->version, path_to_utf8_lossy(source->library));

    auto answer = std::make_shared<Answer<wv::ICoreWebView2Environment>>();
    ComPtr<wv::EnvironmentOptions> options;
    options.Attach(new wv::EnvironmentOptions(widen(settings.browser_arguments)));
    ComPtr<wv::EnvironmentCompletion> handler;
    handler.Attach(new wv::EnvironmentCompletion([answer](HRESULT result, wv::ICoreWebView2Environment* created) {
        answer->done = true;
        answer->result = result;
        answer->value = created;
    }));
    if (auto started = wv::start_environment(*source, options.Get(), handler.Get()); !started)
        return std::move(started).error();
    if (auto waited = wait_for(answer->done, " WebView2 环境"); !waited) return std::move(waited).error();
    if (FAILED(answer->result) || !answer->value) return failed(answer->result, "WebView2 环境创建失败");
    return answer->value;
}

base::Result<ComPtr<wv::ICoreWebView2Controller>> create_controller(wv::ICoreWebView2Environment& environment,
                                                                    HWND parent) {
    auto answer = std::make_shared<Answer<wv::ICoreWebView2Controller>>();
    ComPtr<wv::ControllerCompletion> handler;
    handler.Attach(new wv::ControllerCompletion([answer](HRESULT result, wv::ICoreWebView2Controller* created) {
        answer->done = true;
        answer->result = result;
        answer->value = created;
    }));
    if (HRESULT hr = environment.CreateCoreWebView2Controller(parent, handler.Get()); FAILED(hr))
        return failed(hr, "WebView2 控制器创建失败");
    if (auto waited = wait_for(answer->done, " WebView2 控制器"); !waited) return std::move(waited).error();
    if (FAILED(answer->result) || !answer->value) return failed(answer->result, "WebView2 控制器创建失败");
    return answer->value;
}

// Added before the first navigation, so that it already runs in the first
// document.
base::VoidResult add_document_script(wv::ICoreWebView2& view, const std::string& script) {
    auto answer = std::make_shared<Answer<IUnknown>>();
    ComPtr<wv::ScriptAddedCompletion> handler;
    handler.Attach(new wv::ScriptAddedCompletion([answer](HRESULT result, LPCWSTR) {
        answer->done = true;
        answer->result = result;
    }));
    if (HRESULT hr = view.AddScriptToExecuteOnDocumentCreated(top_frame_only(script).c_str(), handler.Get());
        FAILED(hr))
        return failed(hr, "无法添加页面防护脚本");
    if (auto waited = wait_for(answer->done, "页面防护脚本"); !waited) return std::move(waited).error();
    if (FAILED(answer->result)) return failed(answer->result, "无法添加页面防护脚本");
    return base::ok();
}

}  // namespace

WebView2Host::WebView2Host(HWND parent, ComPtr<wv::ICoreWebView2Controller> controller,
                           ComPtr<wv::ICoreWebView2> view)
    : parent_(parent), controller_(std::move(controller)), view_(std::move(view)) {}

WebView2Host::~WebView2Host() {
    if (forget_) forget_();
    view_.Reset();
    if (controller_) controller_->Close();
}

void WebView2Host::run_script(const std::string& script) {
    ComPtr<wv::ScriptRunCompletion> dropped;
    dropped.Attach(new wv::ScriptRunCompletion(nullptr));
    (void)view_->ExecuteScript(widen(script).c_str(), dropped.Get());
}

void WebView2Host::fit() {
    RECT client{};
    if (::GetClientRect(parent_, &client)) (void)controller_->put_Bounds(client);
}

base::Result<std::unique_ptr<WebView2Host>> create_webview2(HWND parent, const WebViewSettings& settings) {
    auto environment = create_environment(settings);
    if (!environment) return std::move(environment).error();
    // Not environment->: ComPtr overloads the unary &, which Result::operator-> takes.
    auto controller = create_controller(*(*environment).Get(), parent);
    if (!controller) return std::move(controller).error();

    ComPtr<wv::ICoreWebView2Controller2> with_background;
    HRESULT hr = (*controller)->QueryInterface(wv::ICoreWebView2Controller2::iid,
                                               reinterpret_cast<void**>(with_background.GetAddressOf()));
    if (FAILED(hr)) return failed(hr, "此 WebView2 运行时不能设置背景色 (ICoreWebView2Controller2)");
    const Rgba& c = settings.background;
    // WebView2 knows only opaque and fully transparent backgrounds.
    const BYTE alpha = settings.transparent ? 0 : 255;
    if (hr = with_background->put_DefaultBackgroundColor(wv::Color{alpha, c.red, c.green, c.blue}); FAILED(hr))
        return failed(hr, "无法设置 WebView2 背景色");

    ComPtr<wv::ICoreWebView2> view;
    if (hr = (*controller)->get_CoreWebView2(view.GetAddressOf()); FAILED(hr) || !view)
        return failed(hr, "无法取得 WebView2 的网页视图");
    // The page has no message channel to the program.
    ComPtr<wv::ICoreWebView2Settings> view_settings;
    if (hr = view->get_Settings(view_settings.GetAddressOf()); FAILED(hr) || !view_settings)
        return failed(hr, "无法取得 WebView2 设置");
    if (hr = view_settings->put_IsWebMessageEnabled(FALSE); FAILED(hr)) return failed(hr, "无法设置 WebView2");

    auto host = std::make_unique<WebView2Host>(parent, std::move(*controller), view);
    host->fit();
    if (auto added = add_document_script(*view.Get(), settings.guard_script); !added)
        return std::move(added).error();
    if (hr = view->Navigate(widen(settings.url).c_str()); FAILED(hr))
        return failed(hr, "无法打开 " + settings.url);
    return host;
}

}  // namespace corvanta::platform::desktop
