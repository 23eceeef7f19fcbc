#include "control/update/self_update.hpp"

#include <system_error>

#include "base/unicode.hpp"
#include "control/system/autostart.hpp"
#include "control/system/process_actions.hpp"
#include "control/update/http_get.hpp"
#include "control/update/update_manifest.hpp"
#include "platform/path_text.hpp"
#include "platform/windows_command_line.hpp"

namespace corvanta::control {
namespace {

namespace fs = std::filesystem;

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::string text_of(const fs::path& p) { return platform::path_to_utf8_lossy(p); }

// Downloads into a side file, which becomes tmp only when complete and large
// enough: a cut-off download must never be installed.
void download_update(const std::string& url, const fs::path& tmp) {
    fs::path side = tmp;
    side += ".part";
    auto size = http_download(url, kDownloadDeadline, kMaxUpdateBytes, side);
    std::error_code ec;
    if (size && *size > kMinUpdateBytes) {
        fs::rename(side, tmp, ec);
        if (!ec) return;
    }
    fs::remove(side, ec);
}

fs::path working_directory(const fs::path& given) {
    if (!given.empty()) return given;
    std::error_code ec;
    fs::path dir = fs::current_path(ec);
    return ec ? fs::path(".") : dir;
}

}  // namespace

std::string update_binary_url(const UpdateManifest& manifest) {
    auto url = manifest.string_at({"packages", "windows_x64", "hotpatch", "binary_url"});
    if (!url) return {};
    std::string_view trimmed = base::trim(*url);
    const bool web = (trimmed.size() >= 7 && trimmed.starts_with("http://")) ||
                     (trimmed.size() >= 8 && trimmed.starts_with("https://"));
    return web ? std::string(trimmed) : std::string();
}

std::string normalise_hash(std::string_view hash) {
    std::string out;
    for (char c : base::trim(hash)) {
        if (c == '\'') continue;
        out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return out;
}

std::string update_hash(const UpdateManifest& manifest) {
    auto hash = manifest.string_at({"packages", "windows_x64", "hotpatch", "sha256"});
    return hash ? normalise_hash(*hash) : std::string();
}

fs::path choose_update_source(const fs::path& dir, const fs::path& exe, platform::HostSystem system) {
    if (fs::path tmp = dir / kUpdateTempFile; path_exists(tmp)) return tmp;
    const std::string name = desktop_program_file(system);
    for (const fs::path& candidate : {dir / "dist" / "update-server" / name, dir / "target" / "release" / name,
                                      dir / name, dir / "target" / "debug" / name}) {
        if (path_exists(candidate) && candidate != exe) return candidate;
    }
    return exe;
}

std::string powershell_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out;
}

std::string sh_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string powershell_hand_over_script(const HandOver& plan) {
    const std::string pid = std::to_string(plan.pid);
    const std::string exe = powershell_escape(text_of(plan.exe));
    const std::string dir = powershell_escape(text_of(plan.dir));
    std::string script =
        "Start-Sleep -Milliseconds 500; Stop-Process -Id " + pid +
        " -Force -ErrorAction SilentlyContinue; $w = 0; while ((Get-Process -Id " + pid +
        " -ErrorAction SilentlyContinue) -and $w -lt 40) { Start-Sleep -Milliseconds 100; $w++ }; "
        "Start-Sleep -Milliseconds 300; $srcPath = '" +
        powershell_escape(text_of(plan.source)) + "'; $expectedHash = '" + powershell_escape(plan.hash) +
        "'; if ($srcPath -ne '" + exe +
        "' -and (Test-Path $srcPath)) { $hashOk = $true; if ($expectedHash -ne '') { $actualHash = "
        "(Get-FileHash -Path $srcPath -Algorithm SHA256).Hash.ToUpper(); if ($actualHash -ne $expectedHash) "
        "{ $hashOk = $false } }; if ($hashOk) { Copy-Item -Path $srcPath -Destination '" +
        exe + "' -Force -ErrorAction SilentlyContinue } }; Remove-Item -Path (Join-Path '" + dir +
        "' 'corvanta-gui.update.tmp') -Force -ErrorAction SilentlyContinue; Start-Process -FilePath '" + exe +
        "' -WorkingDirectory '" + dir + "'";
    if (!plan.arguments.empty()) {
        // One text: Start-Process joins an array without quoting its items.
        std::string line;
        for (const auto& arg : plan.arguments) {
            if (!line.empty()) line += ' ';
            line += platform::quote_windows_argument(arg);
        }
        script += " -ArgumentList '" + powershell_escape(line) + "'";
    }
    return script;
}

std::string sh_hand_over_script(const HandOver& plan) {
    const std::string pid = std::to_string(plan.pid);
    // A zombie has ended too: it waits only for its parent to collect it.
    std::string script =
        "sleep 0.5; kill -9 " + pid + " 2>/dev/null; w=0; while kill -0 " + pid +
        " 2>/dev/null && [ \"$(sed -e 's/.*) //' -e 's/ .*//' /proc/" + pid +
        "/stat 2>/dev/null)\" != Z ] && [ \"$w\" -lt 40 ]; do sleep 0.1; w=$((w+1)); done; sleep 0.3; src=" +
        sh_quote(text_of(plan.source)) + "; expected=" + sh_quote(plan.hash) + "; exe=" +
        sh_quote(text_of(plan.exe)) +
        "; if [ \"$src\" != \"$exe\" ] && [ -e \"$src\" ]; then ok=1; if [ -n \"$expected\" ]; then "
        "actual=$(sha256sum < \"$src\" | cut -d' ' -f1 | tr 'a-z' 'A-Z'); [ \"$actual\" = \"$expected\" ] || ok=0; "
        "fi; if [ \"$ok\" = 1 ]; then { cp -f -- \"$src\" \"$exe.update-new\" && "
        "chmod --reference=\"$exe\" -- \"$exe.update-new\" && mv -f -- \"$exe.update-new\" \"$exe\"; } || "
        "rm -f -- \"$exe.update-new\"; fi; fi; rm -f -- " +
        sh_quote(text_of(plan.dir / kUpdateTempFile)) + "; cd " + sh_quote(text_of(plan.dir)) +
        " && exec \"$exe\"";
    for (const auto& arg : plan.arguments) script += " " + sh_quote(arg);
    return script;
}

HandOverCommand hand_over_command(const HandOver& plan, platform::HostSystem system) {
    if (system == platform::HostSystem::Windows)
        return {"powershell", {"-NoProfile", "-NonInteractive", "-Command", powershell_hand_over_script(plan)}};
    return {"/bin/sh", {"-c", sh_hand_over_script(plan)}};
}

base::Result<void> self_update_and_restart(const SelfUpdateContext& context) {
    ProcessActions& process = *context.process;
    process.stop_engine_and_clean_up();

    HandOver plan;
    plan.pid = process.process_id();
    plan.exe = process.executable_path().value_or(fs::path(desktop_program_file(context.system)));
    plan.dir = working_directory(context.work_dir);
    const bool command_line_host = context.restart_arguments != nullptr && context.restart_arguments->has_value();
    if (command_line_host) {
        // A desktop program's file never replaces the command-line program.
        plan.source = plan.exe;
        plan.arguments = **context.restart_arguments;
    } else {
        auto manifest = fetch_update_manifest(context.work_dir, context.update_url);
        const std::string url = manifest ? update_binary_url(*manifest) : std::string();
        plan.hash = manifest ? update_hash(*manifest) : std::string();
        if (url.starts_with("http://")) download_update(url, plan.dir / kUpdateTempFile);
        plan.source = choose_update_source(plan.dir, plan.exe, context.system);
    }
    const HandOverCommand command = hand_over_command(plan, context.system);
    auto started = process.start_hand_over(command.program, command.args, plan.dir);
    if (!started) return std::move(started).error();
    return base::ok();
}

}  // namespace corvanta::control
