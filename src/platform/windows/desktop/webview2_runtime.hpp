// Where the WebView2 environment comes from: WebView2Loader.dll when it
// stands beside the program, otherwise the installed Evergreen runtime,
// found as the loader finds it (the runtime's version in EdgeUpdate's
// client key, then that version's folder).
#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "platform/windows/desktop/webview2_api.hpp"

namespace corvanta::platform::desktop::webview2 {

struct EnvironmentSource {
    enum class Kind { loader, runtime };
    Kind kind = Kind::loader;
    std::filesystem::path library;
    std::string version;  // the runtime's, from the registry; empty for the loader
};

// EdgeUpdate's client of the WebView2 runtime (stable channel).
inline constexpr wchar_t kRuntimeClientKey[] =
    L"Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

base::Result<EnvironmentSource> find_environment_source();

// Loads the source's library (kept for the life of the process) and starts
// the environment's creation; the handler gets the outcome later, through
// the calling thread's messages.
base::VoidResult start_environment(const EnvironmentSource& source, ICoreWebView2EnvironmentOptions* options,
                                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace corvanta::platform::desktop::webview2
