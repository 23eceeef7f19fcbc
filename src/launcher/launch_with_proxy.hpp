// Starting an application, in practice a Chromium-based browser, pointed at
// a proxy through its own command-line options: no system-wide setting and
// no adapter needed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "launcher/launcher_host.hpp"

namespace corvanta::launcher {

// The start page when none is named: a public service over https that shows
// the caller's IP address, so the user sees which way the browser goes out.
inline constexpr const char* kIpEchoUrl = "https://api.ipify.org";
// The application of a launch request that names none.
inline constexpr const char* kDefaultLaunchApp = "msedge.exe";

// The options the application is started with: the proxy ("socks5://" put
// in front unless the text already starts with "socks5://" or "http://"),
// the profile folder, a new window, and the start page when there is one
// (also an empty one).
std::vector<std::string> browser_arguments(std::string_view proxy, const std::string& profile_folder,
                                           const std::optional<std::string>& url);

// Finds the application (resolve_app_path, else the text itself), creates
// the profile folder, logs the start and starts the application without
// waiting for it. Returns its process identifier. Fails with
// "未能在系统中找到应用程序可执行文件: <app>" when nothing exists at the path
// (nothing is started or logged then), or with the system's error when it
// cannot be started.
//
// With `who` the application runs with the requester's rights, never ours.
// When that is another user (Linux), its profile folder lies in that user's
// home and is left to the browser to create as that user: a folder we made
// there would be ours, and a link planted on the way could send our writes
// anywhere.
base::Result<std::uint32_t> launch_with_proxy(std::string_view app, std::string_view proxy,
                                              const std::optional<std::string>& url, LauncherHost& host,
                                              const std::optional<platform::Requester>& who = std::nullopt);

// Why a start page must not be passed on, or nothing when it may: it must be
// an absolute http:// or https:// URL (scheme in any case, a host, no white
// space or control characters), so that it can never be read as an option
// of the browser ("--...") or name a local file.
std::optional<std::string> start_page_problem(std::string_view url);

// The same on the running system.
base::Result<std::uint32_t> launch_with_proxy(std::string_view app, std::string_view proxy,
                                              const std::optional<std::string>& url);

}  // namespace corvanta::launcher
