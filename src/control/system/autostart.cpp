#include "control/system/autostart.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/private_file.hpp"
#include "base/utf8.hpp"
#include "platform/current_process.hpp"
#include "platform/environment.hpp"
#include "platform/path_text.hpp"

namespace corvanta::control {
namespace {

namespace fs = std::filesystem;

spdlog::logger& logger() {
    static auto& lg = base::log::target("corvanta_core::autostart");
    return lg;
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

bool says_minimized(std::string_view text) {
    return text.find("--minimized") != std::string_view::npos || text.find("--tray") != std::string_view::npos;
}

AutostartStatus windows_status(const AutostartHost& host, AutostartStatus status) {
    if (host.runner == nullptr) return status;
    if (auto out = host.runner->run(run_value_query()); out && out->success()) {
        const std::string text = base::utf8_lossy(out->stdout_text);
        if (text.find(kAutostartValueName) != std::string::npos) {
            status.method = "registry";
            status.enabled = true;
            status.minimized = says_minimized(text);
        }
    }
    if (auto out = host.runner->run(task_query()); out && out->success()) {
        status.enabled = true;
        status.method = status.method == "registry" ? "hybrid (task_scheduler + registry)" : "task_scheduler";
    }
    return status;
}

AutostartStatus linux_status(const AutostartHost& host, AutostartStatus status) {
    if (!path_exists(host.desktop_file)) return status;
    std::string text;
    if (std::FILE* in = base::open_private_file(host.desktop_file, "rb")) {
        char piece[4096];
        for (std::size_t got; (got = std::fread(piece, 1, sizeof piece, in)) > 0;) text.append(piece, got);
        std::fclose(in);
    }
    status.method = "registry";
    status.enabled = true;
    status.minimized = says_minimized(text);
    return status;
}

// Writes the entry whole: a half-written entry would start a wrong command.
base::Result<void> write_desktop_entry(const fs::path& file, const std::string& text) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    fs::path part = file;
    part += ".part";
    {
        errno = 0;
        std::FILE* out = base::open_private_file(part, "wb");
        if (out == nullptr) return base::Error::from_errno(errno != 0 ? errno : EACCES);
        const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
        if (std::fclose(out) != 0 || !written) {
            fs::remove(part, ec);
            return base::Error::from_error_code(std::make_error_code(std::errc::io_error));
        }
    }
    fs::rename(part, file, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(part, ignored);
        return base::Error::from_error_code(ec);
    }
    return base::ok();
}

}  // namespace

AutostartHost AutostartHost::of_this_process(base::CommandRunner& runner, const fs::path& work_dir) {
    AutostartHost host;
    host.runner = &runner;
    host.executable = platform::current_executable_path();
    if (!work_dir.empty()) {
        host.work_dir = work_dir;
    } else {
        std::error_code ec;
        host.work_dir = fs::current_path(ec);
        if (ec) host.work_dir = ".";
    }
    fs::path config;
    if (auto xdg = platform::environment_variable("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
        config = platform::path_from_utf8(*xdg);
    } else if (auto home = platform::environment_variable("HOME"); home && !home->empty()) {
        config = platform::path_from_utf8(*home) / ".config";
    } else {
        config = ".config";
    }
    host.desktop_file = config / "autostart" / "corvanta.desktop";
    return host;
}

std::string desktop_program_file(platform::HostSystem system) {
    return system == platform::HostSystem::Windows ? "corvanta-gui.exe" : "corvanta-gui";
}

fs::path find_autostart_target(const AutostartHost& host) {
    const std::string name = desktop_program_file(host.system);
    const fs::path in_work_dir = host.work_dir / name;
    if (path_exists(in_work_dir)) return in_work_dir;
    if (!host.executable) return in_work_dir;
    const fs::path& own = *host.executable;
    if (own.filename().native() == platform::path_from_utf8(name).native()) return own;
    const fs::path folder = own.parent_path();
    if (fs::path beside = folder / name; path_exists(beside)) return beside;
    if (fs::path above = folder.parent_path().parent_path() / name; path_exists(above)) return above;
    return own;
}

std::string autostart_command(std::string_view target, bool minimized) {
    std::string command = "\"" + std::string(target) + "\"";
    if (minimized) command += " --minimized";
    return command;
}

std::string desktop_exec_value(std::string_view target, bool minimized) {
    std::string exec = "\"";
    for (char c : target) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') exec += '\\';
        if (c == '%') exec += '%';
        exec += c;
    }
    exec += '"';
    if (minimized) exec += " --minimized";
    std::string value;
    for (char c : exec) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\r': value += "\\r"; break;
            case '\t': value += "\\t"; break;
            default: value += c;
        }
    }
    return value;
}

std::string desktop_entry_text(std::string_view target, bool minimized) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Corvanta\n"
           "Exec=" +
           desktop_exec_value(target, minimized) +
           "\n"
           "X-GNOME-Autostart-enabled=true\n";
}

base::Command run_value_query() { return {"reg", {"query", kAutostartRunKey, "/v", kAutostartValueName}}; }

base::Command task_query() { return {"schtasks", {"/query", "/tn", kAutostartTaskName}}; }

std::vector<base::Command> autostart_on_commands(std::string_view start_command) {
    const std::string command(start_command);
    return {
        {"reg", {"add", kAutostartRunKey, "/v", kAutostartValueName, "/t", "REG_SZ", "/d", command, "/f"}},
        {"schtasks", {"/create", "/tn", kAutostartTaskName, "/tr", command, "/sc", "onlogon", "/rl", "highest", "/f"}},
    };
}

std::vector<base::Command> autostart_off_commands() {
    return {
        {"reg", {"delete", kAutostartRunKey, "/v", kAutostartValueName, "/f"}},
        {"schtasks", {"/delete", "/tn", kAutostartTaskName, "/f"}},
    };
}

AutostartStatus query_autostart_status(const AutostartHost& host) {
    AutostartStatus status;
    status.target_exe = platform::path_to_utf8_lossy(find_autostart_target(host));
    return host.system == platform::HostSystem::Windows ? windows_status(host, std::move(status))
                                                         : linux_status(host, std::move(status));
}

AutostartStatus set_autostart(const AutostartHost& host, bool enabled, bool minimized) {
    const std::string target = platform::path_to_utf8_lossy(find_autostart_target(host));
    if (host.system == platform::HostSystem::Windows) {
        if (host.runner != nullptr) {
            if (enabled) {
                auto commands = autostart_on_commands(autostart_command(target, minimized));
                if (auto ran = host.runner->run(commands[0]); !ran)
                    logger().warn("写入注册表自启项失败: {}", ran.error().message());
                (void)host.runner->run(commands[1]);
            } else {
                for (const auto& command : autostart_off_commands()) (void)host.runner->run(command);
            }
        }
    } else if (enabled) {
        if (auto written = write_desktop_entry(host.desktop_file, desktop_entry_text(target, minimized)); !written)
            logger().warn("写入注册表自启项失败: {}", written.error().message());
    } else {
        std::error_code ignored;
        fs::remove(host.desktop_file, ignored);
    }
    return query_autostart_status(host);
}

std::string autostart_post_body(bool switched_on, const AutostartStatus& status) {
    base::json::TextWriter body;
    body.begin_object()
        .key("message").value(switched_on ? kAutostartOnMessage : kAutostartOffMessage)
        .key("status").begin_object()
            .key("enabled").value(status.enabled)
            .key("method").value(status.method)
            .key("minimized").value(status.minimized)
            .key("target_exe").value(status.target_exe)
        .end_object()
        .key("success").value(true)
        .end_object();
    return body.take();
}

}  // namespace corvanta::control
