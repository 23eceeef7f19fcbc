/*
 * Builds the argument lists that read, switch and put back the user's proxy setting, and
 * interprets what the tools print; it runs nothing itself. For each command from writes(), the
 * caller runs its value_query first, then the command, and keeps the query's result for
 * value_restore, which turns it into the undo run. Neither store holds state: the query and the
 * undo find the setting by argument position inside the write, so the argument order in writes()
 * and those positions must change together.
 */
#include "platform/proxy_setting_store.hpp"

#include <fmt/format.h>

#include "base/decimal_port.hpp"
#include "base/text_lines.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace corvanta::platform {
namespace {

constexpr const char* kInternetSettingsKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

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
    // The path goes first, so that a colon inside it cannot be taken for the one before the port.
    if (auto slash = text.find('/'); slash != std::string_view::npos) text = text.substr(0, slash);
    std::string_view host = text, port;
    // The last colon splits off the port, but after an opening bracket only when it directly
    // follows "]": "[::1]:1080" gives "[::1]" and 1080, while "[::1]" stays whole. front() is
    // reached only once a colon was found, so the text is not empty there.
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

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string proxy_server_text(std::string_view proxy) {
    return has_known_scheme(proxy) ? std::string(proxy) : "socks=socks5://" + std::string(proxy);
}

std::string gvariant_string(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // As a signed char, a UTF-8 byte above 0x7f would be negative and pass for a control
        // character; unsigned, it is copied unchanged.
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

base::Command RegistryProxySetting::enabled_query() const {
    return {"reg", {"query", kInternetSettingsKey, "/v", "ProxyEnable"}};
}

bool RegistryProxySetting::enabled_in(std::string_view output) const {
    // reg prints a REG_DWORD in hexadecimal, so 1 shows as 0x1 and 0 as 0x0.
    return base::utf8_lossy(output).find("0x1") != std::string::npos;
}

ProxySettingWrites RegistryProxySetting::writes(bool enabled, std::string_view proxy) const {
    ProxySettingWrites out;
    out.toggle = {"reg",
                  {"add", kInternetSettingsKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", enabled ? "1" : "0", "/f"}};
    // Switching off leaves ProxyServer as it is, so there is no second value to put back.
    if (enabled) {
        out.server.push_back(
            {"reg", {"add", kInternetSettingsKey, "/v", "ProxyServer", "/t", "REG_SZ", "/d", proxy_server_text(proxy), "/f"}});
    }
    return out;
}

// Serves the toggle and the server write alike, since both have the key at index 1 and the name at
// index 3; at() throws on a shorter command.
base::Command RegistryProxySetting::value_query(const base::Command& write) const {
    // reg add <key> /v <name> ...
    return {"reg", {"query", write.args.at(1), "/v", write.args.at(3)}};
}

std::optional<base::Command> RegistryProxySetting::value_restore(const base::Command& write,
                                                                 const base::Result<base::CommandOutput>& query) const {
    // A run that gave no output at all must be ruled out before the exit code is read through
    // `query`.
    if (!query) return std::nullopt;
    const std::string& key = write.args.at(1);
    const std::string& name = write.args.at(3);
    // Exit code 1: the value does not exist.
    if (query->exit_code == 1) return base::Command{"reg", {"delete", key, "/v", name, "/f"}};
    if (!query->success()) return std::nullopt;
    // "    <name>    <type>    <data>", the data possibly empty.
    for (std::string_view line : base::split_lines(query->stdout_text)) {
        line = base::trim(line);
        // The name must be followed by a blank, so that a longer value name that merely begins
        // with it is not matched.
        if (!line.starts_with(name) || line.size() == name.size() || !is_blank(line[name.size()])) continue;
        std::string_view rest = base::trim(line.substr(name.size()));
        // "ProxyEnable    REG_DWORD    0x0" leaves "REG_DWORD    0x0" here, split into the type
        // REG_DWORD and the data 0x0. With no blank after the type, the data is empty.
        const auto type_end = rest.find_first_of(" \t");
        const std::string type(rest.substr(0, type_end));
        const std::string data(type_end == std::string_view::npos ? std::string_view() : base::trim(rest.substr(type_end)));
        return base::Command{"reg", {"add", key, "/v", name, "/t", type, "/d", data, "/f"}};
    }
    return std::nullopt;
}

base::Command GnomeProxySetting::enabled_query() const { return {"gsettings", {"get", "org.gnome.system.proxy", "mode"}}; }

bool GnomeProxySetting::enabled_in(std::string_view output) const {
    // gsettings prints the quotes as part of the value and ends the line with a newline, hence the
    // trim. 'auto' and 'none' both count as off.
    return base::trim(base::utf8_lossy(output)) == "'manual'";
}

ProxySettingWrites GnomeProxySetting::writes(bool enabled, std::string_view proxy) const {
    ProxySettingWrites out;
    out.toggle = gsettings_set("org.gnome.system.proxy", "mode", enabled ? "'manual'" : "'none'");
    if (!enabled) return out;
    const bool http = proxy.starts_with("http://");
    // Drops the scheme by its length, 7 or 9 characters; a text with neither scheme is used whole
    // and goes to the socks proxy.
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

base::Command GnomeProxySetting::value_query(const base::Command& write) const {
    // gsettings set <schema> <key> <value>
    return {write.program, {"get", write.args.at(1), write.args.at(2)}};
}

std::optional<base::Command> GnomeProxySetting::value_restore(const base::Command& write,
                                                              const base::Result<base::CommandOutput>& query) const {
    if (!query || !query->success()) return std::nullopt;
    // The printed value is already GVariant text, so it goes back as it is without its newline;
    // passing it through gvariant_string would quote it twice.
    return base::Command{write.program, {"set", write.args.at(1), write.args.at(2), std::string(base::trim(query->stdout_text))}};
}

}  // namespace corvanta::platform
