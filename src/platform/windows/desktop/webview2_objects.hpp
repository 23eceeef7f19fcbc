// The COM objects we hand to WebView2: the environment options and the
// completion handlers. Each is reference counted as COM wants; the runtime
// may hold one after our call returns.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "platform/windows/desktop/webview2_api.hpp"

namespace corvanta::platform::desktop::webview2 {

// IUnknown for an object that implements the one interface I.
template <class I>
class ComObject : public I {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (IsEqualIID(id, IID_IUnknown) || IsEqualIID(id, I::iid)) {
            *out = static_cast<I*>(this);
            this->AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~ComObject() = default;

private:
    std::atomic<ULONG> references_{1};
};

// A completion handler that passes what the runtime reports to a function.
// Made with one reference, the caller's.
template <class Handler, class Value>
class Completion final : public ComObject<Handler> {
public:
    using Done = std::function<void(HRESULT, Value)>;
    explicit Completion(Done done) : done_(std::move(done)) {}
    HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, Value value) override {
        if (done_) done_(result, value);
        return S_OK;
    }

private:
    Done done_;
};

using EnvironmentCompletion =
    Completion<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, ICoreWebView2Environment*>;
using ControllerCompletion =
    Completion<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, ICoreWebView2Controller*>;
using ScriptAddedCompletion = Completion<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, LPCWSTR>;
using ScriptRunCompletion = Completion<ICoreWebView2ExecuteScriptCompletedHandler, LPCWSTR>;

// The options of the environment: the additional browser arguments, the
// runtime version we were built against, the rest left to the runtime.
class EnvironmentOptions final : public ComObject<ICoreWebView2EnvironmentOptions> {
public:
    explicit EnvironmentOptions(std::wstring browser_arguments);

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override;
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override;
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override;
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override;
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override;
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override;
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override;
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) override;

private:
    // A value never set reads as null, as the SDK's own options do.
    struct Text {
        bool set = false;
        std::wstring value;
    };
    static HRESULT copy_out(const Text& text, LPWSTR* out);
    static void assign(Text& text, LPCWSTR value);

    Text browser_arguments_;
    Text language_;
    Text target_version_;
    BOOL single_sign_on_ = FALSE;
};

}  // namespace corvanta::platform::desktop::webview2
