/*
 * Checks that the application exists, picks a profile folder, builds the browser's options and has
 * the LauncherHost start the process. The refusal of network paths comes before any lookup, and
 * the existence check comes before anything is logged, created or started. Whose home holds the
 * profile depends on the requester, and that also decides whether the folder is created here.
 * start_page_problem is a separate check of the start page for callers to make beforehand, since
 * launch_with_proxy passes the page on as given.
 */
#include "launcher/launch_with_proxy.hpp"

#include "base/log_limit.hpp"
#include "base/log_text.hpp"
#include "base/logger_of.hpp"
#include "base/unicode.hpp"
#include "launcher/app_locator.hpp"
#include "launcher/profile_folder.hpp"

namespace corvanta::launcher {
namespace {

constexpr auto lg = &base::log::logger_of<"corvanta_core::launcher">;

// Names the text as it was asked for, not a path derived from it.
base::Error not_found(std::string_view app) {
    return base::Error("未能在系统中找到应用程序可执行文件: " + std::string(app));
}

}  // namespace

std::vector<std::string> browser_arguments(std::string_view proxy, const std::string& profile_folder,
                                           const std::optional<std::string>& url) {
    std::vector<std::string> args;
    bool has_scheme = proxy.starts_with("socks5://") || proxy.starts_with("http://");
    args.push_back(std::string(has_scheme ? "--proxy-server=" : "--proxy-server=socks5://") + std::string(proxy));
    args.push_back("--user-data-dir=" + profile_folder);
    args.push_back("--new-window");
    if (url) args.push_back(*url);
    return args;
}

base::Result<std::uint32_t> launch_with_proxy(std::string_view app, std::string_view proxy,
                                              const std::optional<std::string>& url, LauncherHost& host,
                                              const std::optional<platform::Requester>& who) {
    // A network path must not even be tested for existence (see app_locator).
    if (host.rules() == HostRules::Windows && is_network_path(app)) return not_found(app);
    // When the search finds nothing the text itself stands in as the path, and the check on the
    // next line then turns it into the not-found error.
    std::string path = resolve_app_path(app, host).value_or(std::string(app));
    if (!host.exists(path)) return not_found(app);

    // Both texts come with the request, which any local user may send at will.
    static base::log::LogLimit lines;
    lines.info(lg(), "正在启动应用: {}, 注入代理: [{}]", base::loggable(path), base::loggable(proxy));

    std::optional<std::string> other_home;
    // Stays empty without a requester, on Windows, or when home_of gives nothing. In these cases
    // the profile goes into our own folder, which is created below.
    if (who && host.rules() == HostRules::Linux) other_home = host.home_of(*who);
    std::string profile = other_home ? browser_profile_folder_in(*other_home) : browser_profile_folder(host);
    if (!other_home) host.create_directories(profile);
    return host.start(path, browser_arguments(proxy, profile, url), who);
}

std::optional<std::string> start_page_problem(std::string_view url) {
    for (char c : url) {
        // As a signed char, a byte of 0x80 or above would be negative and fall under the 0x20
        // test, so non-ASCII text would be refused as control characters.
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7F) return std::string("起始页地址含有空白或控制字符");
    }
    const std::string lower = base::ascii_lowercase(url.substr(0, 8));
    std::size_t rest = 0;
    if (lower.starts_with("http://")) rest = 7;
    else if (lower.starts_with("https://")) rest = 8;
    else return std::string("起始页必须是 http:// 或 https:// 开头的完整网址");
    const std::string_view authority = url.substr(rest, url.find_first_of("/?#", rest) - rest);
    // The host, after any user information and before any port.
    std::string_view host = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
    if (host.empty() || host.front() == ':') return std::string("起始页网址缺少主机名");
    return std::nullopt;
}

base::Result<std::uint32_t> launch_with_proxy(std::string_view app, std::string_view proxy,
                                              const std::optional<std::string>& url) {
    // No requester is passed, so the profile folder is our own.
    return launch_with_proxy(app, proxy, url, system_launcher_host());
}

}  // namespace corvanta::launcher
