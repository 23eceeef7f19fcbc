#include "launcher/launch_with_proxy.hpp"

#include "base/log.hpp"
#include "launcher/app_locator.hpp"
#include "launcher/profile_folder.hpp"

namespace corvanta::launcher {
namespace {

spdlog::logger& logger() {
    static auto& lg = base::log::target("corvanta_core::launcher");
    return lg;
}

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
                                              const std::optional<std::string>& url, LauncherHost& host) {
    // A network path must not even be tested for existence (see app_locator).
    if (host.rules() == HostRules::Windows && is_network_path(app)) return not_found(app);
    std::string path = resolve_app_path(app, host).value_or(std::string(app));
    if (!host.exists(path)) return not_found(app);

    logger().info("正在启动应用: {}, 注入代理: [{}]", path, proxy);

    std::string profile = browser_profile_folder(host);
    host.create_directories(profile);
    return host.start(path, browser_arguments(proxy, profile, url));
}

base::Result<std::uint32_t> launch_with_proxy(std::string_view app, std::string_view proxy,
                                              const std::optional<std::string>& url) {
    return launch_with_proxy(app, proxy, url, system_launcher_host());
}

}  // namespace corvanta::launcher
