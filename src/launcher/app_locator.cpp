/*
 * Turns the text a user gives for an application into a path that exists on the host.
 * resolve_app_path runs the steps from the most literal to the widest: the text itself, the known
 * browser folders, then the system's own search. Questions about files, environment and commands
 * go through LauncherHost, whose rules() picks the Windows or the Linux branch. A step that finds
 * nothing returns nullopt, and the next one takes over.
 */
#include "launcher/app_locator.hpp"

#include <array>
#include <vector>

#include "base/utf8.hpp"
#include "base/unicode.hpp"

namespace corvanta::launcher {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

const std::vector<std::string>& windows_edge_paths() {
    // The 32-bit folder first: that is where Edge installs itself.
    static const std::vector<std::string> paths = {
        R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)",
        R"(C:\Program Files\Microsoft\Edge\Application\msedge.exe)",
    };
    return paths;
}

const std::vector<std::string>& windows_chrome_paths() {
    static const std::vector<std::string> paths = {
        R"(C:\Program Files\Google\Chrome\Application\chrome.exe)",
        R"(C:\Program Files (x86)\Google\Chrome\Application\chrome.exe)",
    };
    return paths;
}

const std::vector<std::string>& linux_edge_paths() {
    static const std::vector<std::string> paths = {
        "/usr/bin/microsoft-edge",
        "/usr/bin/microsoft-edge-stable",
        "/opt/microsoft/msedge/msedge",
    };
    return paths;
}

// The order is the preference, as first_existing stops at the first hit. Chrome's places come
// before Chromium's, whichever of the two names was asked for.
const std::vector<std::string>& linux_chrome_paths() {
    static const std::vector<std::string> paths = {
        "/usr/bin/google-chrome",
        "/usr/bin/google-chrome-stable",
        "/opt/google/chrome/chrome",
        "/usr/bin/chromium",
        "/usr/bin/chromium-browser",
        "/snap/bin/chromium",
    };
    return paths;
}

std::optional<std::string> first_existing(const std::vector<std::string>& paths, LauncherHost& host) {
    for (const auto& p : paths) {
        if (host.exists(p)) return p;
    }
    return std::nullopt;
}

// Matches part of the text, so a full path to a browser that is no longer there still leads to the
// installed one. "edge" is tested first and settles the matter: if no Edge is found, Chrome's
// folders are not tried.
std::optional<std::string> install_folder_path(std::string_view app, LauncherHost& host) {
    std::string lower = base::to_lowercase(app);
    bool windows = host.rules() == HostRules::Windows;
    if (lower.find("edge") != std::string::npos) {
        return first_existing(windows ? windows_edge_paths() : linux_edge_paths(), host);
    }
    bool chrome = lower.find("chrome") != std::string::npos;
    // "chromium" does not contain "chrome", so it needs a test of its own. On Windows it is not
    // recognised here and goes on to `where`.
    if (!windows) chrome = chrome || lower.find("chromium") != std::string::npos;
    if (chrome) return first_existing(windows ? windows_chrome_paths() : linux_chrome_paths(), host);
    return std::nullopt;
}

std::optional<std::string> where_path(std::string_view app, LauncherHost& host) {
    auto out = host.runner().run(base::Command{"where", {std::string(app)}});
    // A command that could not be run and one that ended with a failure code both count as not
    // found.
    if (!out || !out->success()) return std::nullopt;
    std::string_view text = out->stdout_text;
    // `where` may list several matches, one to a line. From "C:\a\x.exe\r\nC:\b\x.exe\r\n" only
    // "C:\a\x.exe" is used. Output without a line break is taken whole.
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // `where` may print bytes of another code page. Read lossily such a line
    // would name a file with U+FFFD in it, which is not where the tool found
    // the program either, so it is not a path we can use.
    if (!base::is_valid_utf8(line)) return std::nullopt;
    std::string candidate(base::trim(line));
    if (!candidate.empty() && host.exists(candidate)) return candidate;
    return std::nullopt;
}

std::optional<std::string> search_path_variable(std::string_view app, LauncherHost& host) {
    // A text with a slash is a path and not a name to search for, and an empty one would match the
    // PATH folders themselves.
    if (app.empty() || app.find('/') != std::string_view::npos) return std::nullopt;
    auto path = host.env("PATH");
    if (!path) return std::nullopt;
    std::string_view rest = *path;
    // For PATH "/usr/bin::/opt" and the name "x" the candidates are "/usr/bin/x", "./x" and
    // "/opt/x". The end is tested after the lookup, so the last entry, which has no colon behind
    // it, is tried too.
    while (true) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // An empty entry means the working directory, as for the shell.
        std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(app);
        if (host.exists(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

}  // namespace

// The two separators may differ, so "\/host" counts as well. The length is tested first, which
// keeps the indexing within an empty or one-character text.
bool is_network_path(std::string_view path) {
    return path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
}

std::optional<std::string> resolve_app_path(std::string_view app, LauncherHost& host) {
    bool windows = host.rules() == HostRules::Windows;
    // This must stay ahead of the first exists() call, as that call alone would already make
    // contact with the other host.
    if (windows && is_network_path(app)) return std::nullopt;
    if (host.exists(std::string(app))) return std::string(app);
    if (auto p = install_folder_path(app, host)) return p;
    return windows ? where_path(app, host) : search_path_variable(app, host);
}

}  // namespace corvanta::launcher
