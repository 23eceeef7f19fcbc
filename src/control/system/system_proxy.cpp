#include "control/system/system_proxy.hpp"

#include <fmt/format.h>

#include "base/decimal_port.hpp"
#include "base/log.hpp"
#include "platform/internet_settings.hpp"

namespace corvanta::control {
namespace {

constexpr const char* kInternetSettingsKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

spdlog::logger& logger() {
    static auto& lg = base::log::target("corvanta_core::system_proxy");
    return lg;
}

bool has_known_scheme(std::string_view proxy) {
    return proxy.starts_with("socks5://") || proxy.starts_with("http://");
}

struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};

// host:port of a proxy text without its scheme and any path; an IPv6 host in
// brackets loses them. A missing or malformed port is 0.
HostPort host_and_port(std::string_view text) {
    if (auto slash = text.find('/'); slash != std::string_view::npos) text = text.substr(0, slash);
    std::string_view host = text, port;
    if (auto colon = text.rfind(':'); colon != std::string_view::npos &&
                                      (text.front() != '[' || (colon > 0 && text[colon - 1] == ']'))) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return {std::string(host), base::parse_decimal_port(port).value_or(0)};
}

base::Command gsettings_set(const char* schema, const char* key, std::string value) {
    return {"gsettings", {"set", schema, key, std::move(value)}};
}

}  // namespace

std::string proxy_server_text(std::string_view proxy) {
    return has_known_scheme(proxy) ? std::string(proxy) : "socks=socks5://" + std::string(proxy);
}

std::string gvariant_string(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\u{:04x}", byte);
        } else {
            out += c;
        }
    }
    return out + "'";
}

SystemProxyCommands system_proxy_commands(bool enabled, std::string_view proxy, ProxySettingStore store) {
    SystemProxyCommands out;
    if (store == ProxySettingStore::windows_registry) {
        out.toggle = {"reg",
                      {"add", kInternetSettingsKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", enabled ? "1" : "0",
                       "/f"}};
        if (enabled) {
            out.server.push_back(
                {"reg", {"add", kInternetSettingsKey, "/v", "ProxyServer", "/t", "REG_SZ", "/d",
                         proxy_server_text(proxy), "/f"}});
        }
        return out;
    }
    out.toggle = gsettings_set("org.gnome.system.proxy", "mode", enabled ? "'manual'" : "'none'");
    if (!enabled) return out;
    const bool http = proxy.starts_with("http://");
    std::string_view rest = proxy.substr(http ? 7 : proxy.starts_with("socks5://") ? 9 : 0);
    const HostPort target = host_and_port(rest);
    const std::vector<const char*> schemas =
        http ? std::vector{"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}
             : std::vector{"org.gnome.system.proxy.socks"};
    for (const char* schema : schemas) {
        out.server.push_back(gsettings_set(schema, "host", gvariant_string(target.host)));
        out.server.push_back(gsettings_set(schema, "port", std::to_string(target.port)));
    }
    return out;
}

base::Result<void> set_system_proxy(bool enabled, std::string_view proxy, base::CommandRunner& runner,
                                    ProxySettingStore store) {
    const SystemProxyCommands commands = system_proxy_commands(enabled, proxy, store);
    if (auto ran = runner.run(commands.toggle); !ran) return std::move(ran).error();
    if (enabled) {
        for (const auto& command : commands.server)
            if (auto ran = runner.run(command); !ran) return std::move(ran).error();
        logger().info("系统级代理已开启: {}", proxy_server_text(proxy));
    } else {
        logger().info("系统级代理已关闭");
    }
    platform::announce_proxy_settings_changed();
    return base::ok();
}

}  // namespace corvanta::control
