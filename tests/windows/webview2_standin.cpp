// A stand-in WebView2 runtime for corvanta-gui.exe under Wine: built as
// EmbeddedBrowserWebView.dll (the installed runtime's library) and usable as
// WebView2Loader.dll too. It implements our own declarations of the
// interfaces, shows nothing, and appends one line per call to the file that
// CORVANTA_TEST_WEBVIEW2_RECORD names:
//
//   entry runtime check=1 kind=0 user-data=null     (or: entry loader ...)
//   apartment sta                                     the caller's COM apartment
//   arguments <text> / target <text> / language null  read from the options
//   controller parent=<title of the parent window>
//   background <a>,<r>,<g>,<b>
//   bounds <left> <top> <right> <bottom>
//   web-message <0|1>
//   script <text> / navigate <url> / execute <text>   (newlines as \n)
//   close
//   wrong-thread <what>                               a call off the first caller's thread
//
// Completions are delivered later through a window of the caller's thread,
// as the real runtime does.
#include <windows.h>
#include <objbase.h>

#include <deque>
#include <functional>
#include <string>

#include "platform/windows/desktop/webview2_objects.hpp"

namespace {

using namespace corvanta::platform::desktop::webview2;

DWORD owner_thread = 0;
HWND mailbox = nullptr;
std::deque<std::function<void()>> pending;
constexpr UINT kDeliver = WM_APP + 7;

std::string utf8(const wchar_t* text) {
    if (text == nullptr) return "null";
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(n > 0 ? n - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::string one_line(std::string text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c != '\r')
            out += c;
    }
    return out;
}

void record(const std::string& line) {
    wchar_t path[1024];
    if (::GetEnvironmentVariableW(L"CORVANTA_TEST_WEBVIEW2_RECORD", path, 1024) == 0) return;
    HANDLE file = ::CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    const std::string text = line + "\n";
    DWORD written = 0;
    ::WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr);
    ::CloseHandle(file);
}

void on_owner_thread(const char* what) {
    if (::GetCurrentThreadId() != owner_thread) record(std::string("wrong-thread ") + what);
}

LRESULT CALLBACK mailbox_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != kDeliver) return ::DefWindowProcW(window, message, wparam, lparam);
    while (!pending.empty()) {
        auto next = std::move(pending.front());
        pending.pop_front();
        next();
    }
    return 0;
}

// Runs `deliver` from the caller's message loop, after the call returned.
void later(std::function<void()> deliver) {
    pending.push_back(std::move(deliver));
    ::PostMessageW(mailbox, kDeliver, 0, 0);
}

#define NO_EVENT(name)                                                                                     \
    HRESULT STDMETHODCALLTYPE add_##name(IUnknown*, EventToken*) override { return E_NOTIMPL; }           \
    HRESULT STDMETHODCALLTYPE remove_##name(EventToken) override { return E_NOTIMPL; }

class Settings final : public ComObject<ICoreWebView2Settings> {
public:
    HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* v) override { return *v = TRUE, S_OK; }
    HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* v) override { return *v = web_message_, S_OK; }
    HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) override {
        on_owner_thread("put_IsWebMessageEnabled");
        web_message_ = v;
        record("web-message " + std::to_string(v ? 1 : 0));
        return S_OK;
    }

private:
    BOOL web_message_ = TRUE;
};

class View final : public ComObject<ICoreWebView2> {
public:
    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
        *out = new Settings;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        on_owner_thread("Navigate");
        record("navigate " + utf8(uri));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { return E_NOTIMPL; }
    NO_EVENT(NavigationStarting)
    NO_EVENT(ContentLoading)
    NO_EVENT(SourceChanged)
    NO_EVENT(HistoryChanged)
    NO_EVENT(NavigationCompleted)
    NO_EVENT(FrameNavigationStarting)
    NO_EVENT(FrameNavigationCompleted)
    NO_EVENT(ScriptDialogOpening)
    NO_EVENT(PermissionRequested)
    NO_EVENT(ProcessFailed)
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
        on_owner_thread("AddScriptToExecuteOnDocumentCreated");
        record("script " + one_line(utf8(script)));
        handler->AddRef();
        later([handler] {
            handler->Invoke(S_OK, L"1");
            handler->Release();
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                            ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
        on_owner_thread("ExecuteScript");
        record("execute " + one_line(utf8(script)));
        if (handler != nullptr) {
            handler->AddRef();
            later([handler] {
                handler->Invoke(S_OK, L"null");
                handler->Release();
            });
        }
        return S_OK;
    }
};

class Controller final : public ComObject<ICoreWebView2Controller2> {
public:
    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override { return *v = TRUE, S_OK; }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* r) override { return *r = bounds_, S_OK; }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
        on_owner_thread("put_Bounds");
        bounds_ = r;
        record("bounds " + std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) +
               " " + std::to_string(r.bottom));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { return E_NOTIMPL; }
    NO_EVENT(ZoomFactorChanged)
    HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE MoveFocus(int) override { return E_NOTIMPL; }
    NO_EVENT(MoveFocusRequested)
    NO_EVENT(GotFocus)
    NO_EVENT(LostFocus)
    NO_EVENT(AcceleratorKeyPressed)
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Close() override {
        record("close");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
        *out = new View;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Color* c) override { return *c = {}, S_OK; }
    HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color c) override {
        on_owner_thread("put_DefaultBackgroundColor");
        record("background " + std::to_string(c.a) + "," + std::to_string(c.r) + "," + std::to_string(c.g) + "," +
               std::to_string(c.b));
        return S_OK;
    }

    // Also what it extends.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
        if (!IsEqualIID(id, ICoreWebView2Controller::iid)) return ComObject::QueryInterface(id, out);
        *out = static_cast<ICoreWebView2Controller*>(this);
        AddRef();
        return S_OK;
    }

private:
    RECT bounds_{};
};

class Environment final : public ComObject<ICoreWebView2Environment> {
public:
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        on_owner_thread("CreateCoreWebView2Controller");
        wchar_t title[256] = L"";
        ::GetWindowTextW(parent, title, 256);
        record("controller parent=" + utf8(title));
        if (::GetWindowThreadProcessId(parent, nullptr) != owner_thread) record("wrong-thread parent window");
        handler->AddRef();
        later([handler] {
            auto* controller = new Controller;
            handler->Invoke(S_OK, controller);
            controller->Release();
            handler->Release();
        });
        return S_OK;
    }
};

void record_options(IUnknown* given) {
    ICoreWebView2EnvironmentOptions* options = nullptr;
    if (given == nullptr ||
        FAILED(given->QueryInterface(ICoreWebView2EnvironmentOptions::iid, reinterpret_cast<void**>(&options)))) {
        record("options none");
        return;
    }
    const auto read = [](HRESULT (STDMETHODCALLTYPE ICoreWebView2EnvironmentOptions::*get)(LPWSTR*),
                         ICoreWebView2EnvironmentOptions* o) {
        LPWSTR value = nullptr;
        (o->*get)(&value);
        std::string text = utf8(value);
        ::CoTaskMemFree(value);
        return text;
    };
    record("arguments " + read(&ICoreWebView2EnvironmentOptions::get_AdditionalBrowserArguments, options));
    record("target " + read(&ICoreWebView2EnvironmentOptions::get_TargetCompatibleBrowserVersion, options));
    record("language " + read(&ICoreWebView2EnvironmentOptions::get_Language, options));
    options->Release();
}

HRESULT start(const std::string& entry, IUnknown* options,
              ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    owner_thread = ::GetCurrentThreadId();
    WNDCLASSW wc{};
    wc.lpfnWndProc = &mailbox_proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"CorvantaWebView2StandIn";
    ::RegisterClassW(&wc);
    mailbox = ::CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);

    record(entry);
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    const HRESULT apartment = ::CoGetApartmentType(&type, &qualifier);
    record(std::string("apartment ") +
           (FAILED(apartment) ? "none" : type == APTTYPE_STA || type == APTTYPE_MAINSTA ? "sta" : "other"));
    record_options(options);
    handler->AddRef();
    later([handler] {
        auto* environment = new Environment;
        handler->Invoke(S_OK, environment);
        environment->Release();
        handler->Release();
    });
    return S_OK;
}

}  // namespace

// The installed runtime's entry point.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool check_running_instance, int runtime_kind, LPCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    return start("entry runtime check=" + std::to_string(check_running_instance ? 1 : 0) +
                     " kind=" + std::to_string(runtime_kind) + " user-data=" + utf8(user_data_folder),
                 options, handler);
}

// The loader's.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    LPCWSTR browser_folder, LPCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    return start("entry loader browser-folder=" + utf8(browser_folder) + " user-data=" + utf8(user_data_folder),
                 options, handler);
}
