/*
 * Picks a replacement for the running program, checks it, and builds the script that swaps it in
 * once this process has ended. On a desktop host the manifest goes through prepare_update, which
 * yields a VerifiedUpdate; restart_with copies its source and hash into a HandOver, and the script
 * hashes the file again before installing it. Command-line hosts skip all that and only restart.
 * Preparation must come before restart_with, because that call stops the engine and starts a
 * script that kills this process. Both stages derive the working folder the same way, so they mean
 * the same tmp file.
 */
#include "control/update/self_update.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "control/system/autostart.hpp"
#include "control/system/process_actions.hpp"
#include "control/update/http_get.hpp"
#include "control/update/update_manifest.hpp"
#include "control/update/update_signature.hpp"
#include "platform/file_hash.hpp"
#include "platform/path_text.hpp"
#include "platform/windows_command_line.hpp"

namespace corvanta::control {
namespace {

namespace fs = std::filesystem;

bool path_exists(const fs::path& p) {
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined counts as absent instead of
    // throwing.
    return fs::exists(p, ec);
}

std::string text_of(const fs::path& p) { return platform::path_to_utf8_lossy(p); }

// The download takes the tmp name only when complete (http_download), and
// stays only when large enough: a cut-off download must never be installed.
void download_update(const std::string& url, const fs::path& tmp) {
    auto size = http_download(url, kDownloadFetch, kMaxUpdateBytes, tmp);
    std::error_code ec;
    // The bound itself is too small: a file of 100000 bytes is removed, one of 100001 stays.
    // Without a size there is nothing to do here, since http_download has removed the file itself.
    if (size && *size <= kMinUpdateBytes) fs::remove(tmp, ec);
}

// Accepts upper-case digits only, so the text must have been through normalise_hash first. An
// empty hash fails on its length.
bool is_sha256_text(std::string_view hash) {
    return hash.size() == 64 &&
           std::all_of(hash.begin(), hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

fs::path running_executable(const SelfUpdateContext& context) {
    return context.process->executable_path().value_or(fs::path(desktop_program_file(context.system)));
}

// An empty path means the process's current folder, or "." when that cannot be read, so callers
// need no error path.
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

// Trims first and drops quotes afterwards: " 'ab12' " becomes "AB12". Blanks inside the quotes
// therefore remain, and is_sha256_text then refuses the text.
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

std::vector<fs::path> update_candidates(const fs::path& dir, const fs::path& exe, platform::HostSystem system) {
    const std::string name = desktop_program_file(system);
    std::vector<fs::path> out;
    for (const fs::path& candidate : {dir / kUpdateTempFile, dir / "dist" / "update-server" / name,
                                      dir / "target" / "release" / name, dir / name, dir / "target" / "debug" / name}) {
        // The running executable is left out by comparing paths as written; links are not
        // resolved.
        if (path_exists(candidate) && candidate != exe) out.push_back(candidate);
    }
    return out;
}

std::string not_newer_refusal(std::string_view version, std::string_view running) {
    return fmt::format("更新清单的版本 {} 不高于正在运行的版本 {}，已拒绝安装", version, running);
}

base::Result<VerifiedUpdate> prepare_update(const UpdateManifest& manifest, const fs::path& dir, const fs::path& exe,
                                            platform::HostSystem system, std::string_view update_key,
                                            std::string_view running_version) {
    // The refusals run from here down to the version check, all before the first network access or
    // file change. Their order decides which message is returned: an unsigned manifest that also
    // lacks a hash is reported for the hash.
    const auto signature = check_update_signature(manifest, update_key);
    if (signature == UpdateSignature::no_key) return base::Error(kNoUpdateKey);
    const std::string hash = update_hash(manifest);
    if (!is_sha256_text(hash)) return base::Error("更新清单未提供 SHA-256 校验值，已拒绝安装");
    if (signature != UpdateSignature::valid) return base::Error(kUnsignedUpdate);
    // The version is the one the signature covers (update_signed_text reads
    // the same key), so what is recorded as installed is what was released.
    const auto version = manifest.latest_version();
    if (!version) return base::Error(kNoUpdateVersion);
    if (!is_newer_version(*version, running_version)) return base::Error(not_newer_refusal(*version, running_version));
    const fs::path tmp = dir / kUpdateTempFile;
    // The download's outcome is not examined: whether it failed or was never tried, a local
    // candidate can still match the signed manifest's hash.
    if (const std::string url = update_binary_url(manifest); url.starts_with("http://")) download_update(url, tmp);
    const auto candidates = update_candidates(dir, exe, system);
    if (candidates.empty()) return base::Error("未找到可安装的更新文件");
    for (const auto& candidate : candidates) {
        auto actual = platform::file_sha256(candidate);
        // Compared as text against the upper-case hash. A file that cannot be hashed is passed
        // over, and the next candidate is tried.
        if (actual && *actual == hash) return VerifiedUpdate{candidate, hash, *version};
    }
    // A download of ours that is not what the manifest promised is gone; a
    // file someone else put there is left alone.
    std::error_code ec;
    fs::remove(tmp, ec);
    return base::Error("更新文件的 SHA-256 与更新清单不符，已拒绝安装");
}

std::string powershell_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Inside single quotes PowerShell reads '' as one quote, so a'b is written a''b.
        if (c == '\'') out += '\'';
        out += c;
    }
    return out;
}

std::string sh_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // Nothing can be escaped inside sh single quotes, so the word is closed, an escaped quote
        // added and the word reopened: a'b becomes 'a'\''b'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string powershell_hand_over_script(const HandOver& plan) {
    const std::string pid = std::to_string(plan.pid);
    const std::string exe = powershell_escape(text_of(plan.exe));
    const std::string dir = powershell_escape(text_of(plan.dir));
    // Appended piece by piece: a chain of `"text" + string` makes GCC's
    // overlap check see inserts at the front that may alias (-Wrestrict).
    std::string script = "Start-Sleep -Milliseconds 500; Stop-Process -Id ";
    script += pid;
    // Waits for the process to be gone, at most 40 rounds of 100 ms, about 4 s, before its
    // executable is overwritten.
    script += " -Force -ErrorAction SilentlyContinue; $w = 0; while ((Get-Process -Id ";
    script += pid;
    script += " -ErrorAction SilentlyContinue) -and $w -lt 40) { Start-Sleep -Milliseconds 100; $w++ }; "
              "Start-Sleep -Milliseconds 300; $srcPath = '";
    script += powershell_escape(text_of(plan.source));
    script += "'; $expectedHash = '";
    script += powershell_escape(plan.hash);
    // A plan whose source is exe fails this test, so nothing is copied and the script only
    // restarts the program. An empty hash leaves $hashOk false, with the same result.
    script += "'; if ($srcPath -ne '";
    script += exe;
    script += "' -and (Test-Path $srcPath)) { $hashOk = $false; if ($expectedHash -ne '') { $actualHash = "
              "(Get-FileHash -Path $srcPath -Algorithm SHA256).Hash.ToUpper(); if ($actualHash -eq $expectedHash) "
              "{ $hashOk = $true } }; if ($hashOk) { Copy-Item -Path $srcPath -Destination '";
    script += exe;
    script += "' -Force -ErrorAction SilentlyContinue } }; Remove-Item -Path (Join-Path '";
    script += dir;
    // The file name is spelled out here and must stay equal to kUpdateTempFile.
    script += "' 'corvanta-gui.update.tmp') -Force -ErrorAction SilentlyContinue; Start-Process -FilePath '";
    script += exe;
    script += "' -WorkingDirectory '";
    script += dir;
    script += "'";
    if (!plan.arguments.empty()) {
        // One text: Start-Process joins an array without quoting its items.
        std::string line;
        // Two layers of quoting, in this order: each argument for the Windows command line, then
        // the joined line for the PowerShell string around it.
        for (const auto& arg : plan.arguments) {
            if (!line.empty()) line += ' ';
            line += platform::quote_windows_argument(arg);
        }
        script += " -ArgumentList '";
        script += powershell_escape(line);
        script += "'";
    }
    return script;
}

std::string sh_hand_over_script(const HandOver& plan) {
    const std::string pid = std::to_string(plan.pid);
    // A zombie has ended too: it waits only for its parent to collect it.
    std::string script = "sleep 0.5; kill -9 ";
    script += pid;
    script += " 2>/dev/null; w=0; while kill -0 ";
    script += pid;
    // The first sed expression is greedy and cuts up to the last ") ", so blanks or brackets in
    // the program's name do no harm: "42 (a b) Z 1" leaves "Z".
    script += " 2>/dev/null && [ \"$(sed -e 's/.*) //' -e 's/ .*//' /proc/";
    script += pid;
    script += "/stat 2>/dev/null)\" != Z ] && [ \"$w\" -lt 40 ]; do sleep 0.1; w=$((w+1)); done; sleep 0.3; src=";
    script += sh_quote(text_of(plan.source));
    script += "; expected=";
    script += sh_quote(plan.hash);
    script += "; exe=";
    script += sh_quote(text_of(plan.exe));
    // The copy beside exe is what gets hashed, so the bytes checked are the bytes installed. It
    // takes over exe's mode and is then renamed onto it within the same folder, so exe is never
    // half written. If a step fails, the copy is deleted and the old exe stays.
    script += "; if [ \"$src\" != \"$exe\" ] && [ -e \"$src\" ] && [ -n \"$expected\" ]; then "
              "{ cp -f -- \"$src\" \"$exe.update-new\" && "
              "actual=$(sha256sum < \"$exe.update-new\" | cut -d' ' -f1 | tr 'a-z' 'A-Z') && "
              "[ \"$actual\" = \"$expected\" ] && "
              "chmod --reference=\"$exe\" -- \"$exe.update-new\" && mv -f -- \"$exe.update-new\" \"$exe\"; } || "
              "rm -f -- \"$exe.update-new\"; fi; rm -f -- ";
    script += sh_quote(text_of(plan.dir / kUpdateTempFile));
    script += "; cd ";
    script += sh_quote(text_of(plan.dir));
    // exec puts the program in the shell's place, under the same process id; it runs only if the
    // cd succeeded.
    script += " && exec \"$exe\"";
    for (const auto& arg : plan.arguments) {
        script += ' ';
        script += sh_quote(arg);
    }
    return script;
}

HandOverCommand hand_over_command(const HandOver& plan, platform::HostSystem system) {
    if (system == platform::HostSystem::Windows)
        return {"powershell", {"-NoProfile", "-NonInteractive", "-Command", powershell_hand_over_script(plan)}};
    return {"/bin/sh", {"-c", sh_hand_over_script(plan)}};
}

// A null pointer and an empty optional both mean a desktop host; a present but empty list is still
// a command-line host.
bool is_command_line_host(const SelfUpdateContext& context) {
    return context.restart_arguments != nullptr && context.restart_arguments->has_value();
}

base::Result<VerifiedUpdate> prepare_update(const SelfUpdateContext& context, const UpdateManifest& manifest) {
    return prepare_update(manifest, working_directory(context.work_dir), running_executable(context), context.system,
                          context.update_key, context.running_version);
}

base::Result<void> restart_with(const SelfUpdateContext& context, const std::optional<VerifiedUpdate>& replacement) {
    ProcessActions& process = *context.process;
    // Must come before the hand-over: the script ends this process by force, which leaves it no
    // chance to clean up afterwards.
    process.stop_engine_and_clean_up();

    HandOver plan;
    plan.pid = process.process_id();
    plan.exe = running_executable(context);
    plan.dir = working_directory(context.work_dir);
    // Source equal to exe is the scripts' sign to install nothing; only a desktop host with a
    // replacement changes it below.
    plan.source = plan.exe;
    if (is_command_line_host(context)) {
        // A desktop program's file never replaces the command-line program.
        plan.arguments = **context.restart_arguments;
    } else if (replacement) {
        plan.source = replacement->source;
        plan.hash = replacement->hash;
    }
    const HandOverCommand command = hand_over_command(plan, context.system);
    auto started = process.start_hand_over(command.program, command.args, plan.dir);
    if (!started) return std::move(started).error();
    return base::ok();
}

base::Result<void> self_update_and_restart(const SelfUpdateContext& context) {
    std::optional<VerifiedUpdate> replacement;
    if (!is_command_line_host(context)) {
        if (auto manifest = fetch_update_manifest(context.side_files, context.update_url, context.update_key)) {
            // A failed preparation leaves `replacement` empty, and the program restarts unchanged;
            // the refusal's message goes no further.
            if (auto prepared = prepare_update(context, *manifest)) replacement = std::move(*prepared);
        }
    }
    return restart_with(context, replacement);
}

}  // namespace corvanta::control
