/*
 * Finds a library that can create the WebView2 environment and calls its entry point. A
 * WebView2Loader.dll in the executable's folder wins; without one, the version in the registry
 * leads to the installed runtime's own library. The kind stored with the path later decides which
 * export is looked up and with which signature it is called, so the two must stay matched. Success
 * from start_environment means only that the call was accepted: the environment itself arrives
 * through the handler.
 */
#include "platform/windows/desktop/webview2_runtime.hpp"

#include <knownfolders.h>
#include <shlobj.h>

#include <optional>
#include <system_error>
#include <vector>

#include "platform/current_process.hpp"
#include "platform/path_text.hpp"
#include "platform/windows/win32_error.hpp"

namespace corvanta::platform::desktop::webview2 {
namespace {

constexpr wchar_t kLoaderFile[] = L"WebView2Loader.dll";
// Inside the folder of one runtime version.
constexpr wchar_t kRuntimeLibrary[] = L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";
constexpr wchar_t kApplicationFolder[] = L"Microsoft\\EdgeWebView\\Application";

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

std::optional<std::filesystem::path> known_folder(const KNOWNFOLDERID& id) {
    wchar_t* path = nullptr;
    std::optional<std::filesystem::path> folder;
    // Copies the path before the buffer is released. The release also follows a failed call, as
    // the API requires, and does nothing on null.
    if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &path))) folder = std::filesystem::path(path);
    ::CoTaskMemFree(path);
    return folder;
}

// The runtime's version as EdgeUpdate records it, when it records one: an
// uninstalled runtime may leave an empty value or 0.0.0.0 behind.
std::optional<std::wstring> registered_version(HKEY root, const std::wstring& key) {
    wchar_t value[128];
    // In bytes, not characters. A version too long for the buffer makes the call fail and counts
    // as not registered.
    DWORD size = sizeof value;
    if (::RegGetValueW(root, key.c_str(), L"pv", RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return std::nullopt;
    std::wstring version(value);
    if (version.empty() || version == L"0.0.0.0") return std::nullopt;
    return version;
}

struct Registration {
    HKEY root;
    std::wstring key;
    std::vector<KNOWNFOLDERID> install_roots;  // where a runtime of that scope is installed
};

// The order is the search order: machine-wide entries come before the user's. WOW6432Node holds
// what 32-bit programs register on 64-bit Windows.
std::vector<Registration> registrations() {
    const std::wstring client = kRuntimeClientKey;
    return {
        {HKEY_LOCAL_MACHINE, L"SOFTWARE\\" + client, {FOLDERID_ProgramFilesX86, FOLDERID_ProgramFiles}},
        {HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\" + client, {FOLDERID_ProgramFilesX86, FOLDERID_ProgramFiles}},
        {HKEY_CURRENT_USER, L"Software\\" + client, {FOLDERID_LocalAppData}},
    };
}

// A registered version whose library is missing does not end the search; its path is kept for the
// error text and the next root or registration is tried.
base::Result<EnvironmentSource> installed_runtime() {
    std::vector<std::string> missing;
    for (const auto& registration : registrations()) {
        const auto version = registered_version(registration.root, registration.key);
        if (!version) continue;
        for (const auto& id : registration.install_roots) {
            const auto root = known_folder(id);
            if (!root) continue;
            const auto library = *root / kApplicationFolder / *version / kRuntimeLibrary;
            if (is_file(library)) return EnvironmentSource{EnvironmentSource::Kind::runtime, library, narrow(*version)};
            missing.push_back(path_to_utf8_lossy(library));
        }
    }
    if (missing.empty())
        return base::Error(
            "未找到 Microsoft Edge WebView2 运行时: 程序旁没有 WebView2Loader.dll，注册表中也没有已安装运行时的版本 "
            "(EdgeUpdate 客户端 {F3017226-FE2A-4295-8BDF-00C3A9A7E4C5} 的 pv)");
    std::string text = "注册表中登记了 Microsoft Edge WebView2 运行时，但以下文件都不存在:";
    for (const auto& path : missing) text += " " + path;
    return base::Error(text);
}

}  // namespace

base::Result<EnvironmentSource> find_environment_source() {
    if (const auto executable = current_executable_path()) {
        const auto loader = executable->parent_path() / kLoaderFile;
        if (is_file(loader)) return EnvironmentSource{EnvironmentSource::Kind::loader, loader, {}};
    }
    return installed_runtime();
}

base::VoidResult start_environment(const EnvironmentSource& source, ICoreWebView2EnvironmentOptions* options,
                                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    const std::string where = path_to_utf8_lossy(source.library);
    // The flag makes Windows look for the library's own dependencies in its folder rather than the
    // program's; it needs an absolute path. The module stays loaded, since the environment's code
    // runs from it.
    HMODULE library = ::LoadLibraryExW(source.library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (library == nullptr) return std::move(last_win32_error()).context("无法加载 " + where);
    const bool loader = source.kind == EnvironmentSource::Kind::loader;
    FARPROC entry = ::GetProcAddress(library, loader ? kLoaderEntry : kRuntimeEntry);
    if (entry == nullptr)
        return base::Error(where + " 没有导出 " + (loader ? kLoaderEntry : kRuntimeEntry));
    HRESULT result;
    if (loader) {
        // No browser folder: the installed runtime; no user data folder: the
        // default one beside the program.
        result = reinterpret_cast<CreateEnvironmentWithOptions>(reinterpret_cast<void*>(entry))(
            nullptr, nullptr, options, handler);
    } else {
        // The two exports differ in their parameters, so each needs its own cast. The step through
        // void* keeps GCC from warning about a cast between unlike function types.
        result = reinterpret_cast<CreateRuntimeEnvironment>(reinterpret_cast<void*>(entry))(
            true, kInstalledRuntime, nullptr, options, handler);
    }
    if (FAILED(result)) return std::move(hresult_error(result)).context("WebView2 环境创建失败");
    return base::ok();
}

}  // namespace corvanta::platform::desktop::webview2
