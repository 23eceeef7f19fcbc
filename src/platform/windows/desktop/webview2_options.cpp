/*
 * Gives the runtime the start options it asks for as a COM object. The string getters hand out a
 * fresh copy through copy_out and the string setters store through assign, so both sides share one
 * notion of "never set". Only the browser arguments and the target version start out set.
 */
#include <objbase.h>

#include <cstring>

#include "platform/windows/desktop/webview2_objects.hpp"

namespace corvanta::platform::desktop::webview2 {

EnvironmentOptions::EnvironmentOptions(std::wstring browser_arguments) {
    browser_arguments_ = {true, std::move(browser_arguments)};
    target_version_ = {true, kTargetBrowserVersion};
}

// Nulling *out first means an unset text and a failed allocation both leave null there; only the
// returned code tells them apart.
HRESULT EnvironmentOptions::copy_out(const Text& text, LPWSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!text.set) return S_OK;
    // Counts the terminator: with the 2-byte wchar_t of Windows, "en" takes (2 + 1) * 2 = 6 bytes.
    const std::size_t bytes = (text.value.size() + 1) * sizeof(wchar_t);
    auto* copy = static_cast<wchar_t*>(::CoTaskMemAlloc(bytes));
    if (copy == nullptr) return E_OUTOFMEMORY;
    std::memcpy(copy, text.value.c_str(), bytes);
    *out = copy;
    return S_OK;
}

// Null unsets the text, while an empty string counts as set and reads back as an empty copy. The
// L"" is needed because a wstring must not be assigned from null.
void EnvironmentOptions::assign(Text& text, LPCWSTR value) {
    text.set = value != nullptr;
    text.value = value != nullptr ? value : L"";
}

HRESULT EnvironmentOptions::get_AdditionalBrowserArguments(LPWSTR* value) { return copy_out(browser_arguments_, value); }
HRESULT EnvironmentOptions::put_AdditionalBrowserArguments(LPCWSTR value) {
    assign(browser_arguments_, value);
    return S_OK;
}
HRESULT EnvironmentOptions::get_Language(LPWSTR* value) { return copy_out(language_, value); }
HRESULT EnvironmentOptions::put_Language(LPCWSTR value) {
    assign(language_, value);
    return S_OK;
}
HRESULT EnvironmentOptions::get_TargetCompatibleBrowserVersion(LPWSTR* value) {
    return copy_out(target_version_, value);
}
HRESULT EnvironmentOptions::put_TargetCompatibleBrowserVersion(LPCWSTR value) {
    assign(target_version_, value);
    return S_OK;
}
HRESULT EnvironmentOptions::get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) {
    if (allow == nullptr) return E_POINTER;
    *allow = single_sign_on_;
    return S_OK;
}
HRESULT EnvironmentOptions::put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) {
    single_sign_on_ = allow;
    return S_OK;
}

}  // namespace corvanta::platform::desktop::webview2
