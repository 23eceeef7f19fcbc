// Replacing and restarting the running program: download a replacement
// named by the update manifest and check it against the manifest's SHA-256,
// then stop the engine, remove the split routes, and hand over to a script
// that ends this process, installs the replacement (checking its hash once
// more) and starts the program again. Nothing is installed without a hash
// from the manifest that matches. Windows: a hidden PowerShell script;
// Linux: a /bin/sh script in a session of its own, with the same steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "control/state/version_record.hpp"
#include "control/update/http_get.hpp"
#include "platform/host_system.hpp"

namespace corvanta::control {

class ProcessActions;
class UpdateManifest;

inline constexpr const char* kUpdateTempFile = "corvanta-gui.update.tmp";
// A download counts only above this size.
inline constexpr std::uint64_t kMinUpdateBytes = 100000;
inline constexpr std::uint64_t kMaxUpdateBytes = 256ull * 1024 * 1024;
// The replacement's download: 4 s to connect, 4 s for each read, 120 s in all.
inline constexpr FetchLimits kDownloadFetch{std::chrono::seconds(120)};

// The manifest's packages.windows_x64.hotpatch.binary_url, trimmed, when it
// is an "http://" or "https://" URL; else empty.
std::string update_binary_url(const UpdateManifest& manifest);
// Its sha256, trimmed, a-z upper-cased, every "'" removed; empty when absent.
std::string update_hash(const UpdateManifest& manifest);
std::string normalise_hash(std::string_view hash);

// The files that may hold the replacement, in the order they are tried: the
// downloaded tmp file, then the desktop-program candidates in `dir`
// (dist/update-server, target/release, dir itself, target/debug); those that
// exist and are not `exe` (compared component by component).
std::vector<std::filesystem::path> update_candidates(const std::filesystem::path& dir,
                                                     const std::filesystem::path& exe, platform::HostSystem system);

// A replacement that may be installed: the file, the manifest's hash it
// was found to match, and the release's version as the signature covers it.
struct VerifiedUpdate {
    std::filesystem::path source;
    std::string hash;
    std::string version;
};

inline constexpr const char* kNoUpdateKey = "此版本未内置更新签名公钥，不会安装任何更新";
inline constexpr const char* kUnsignedUpdate = "更新清单没有有效的发布签名，已拒绝安装";
inline constexpr const char* kNoUpdateVersion = "更新清单没有有效的版本号，已拒绝安装";

// The refusal of a signed release that is not newer than `running`: an old
// release brings back the holes fixed since.
std::string not_newer_refusal(std::string_view version, std::string_view running);

// Downloads the manifest's binary into the tmp file (an "http://" URL only;
// kept when complete and above kMinUpdateBytes) and takes the first
// candidate whose SHA-256 is the manifest's sha256. A downloaded file that
// does not match is removed. Fails, with the reason as message and before
// anything is downloaded, when `update_key` is no key (kNoUpdateKey), when
// the manifest gives no SHA-256 (64 hexadecimal digits), when it is not
// signed by the key (kUnsignedUpdate, check_update_signature), when its
// latest_version (the signed one) is no version text (kNoUpdateVersion) or
// not newer than `running_version` (is_newer_version, as check_update
// compares; not_newer_refusal); then when there is no candidate, or when
// none matches. Blocking (the download).
base::Result<VerifiedUpdate> prepare_update(const UpdateManifest& manifest, const std::filesystem::path& dir,
                                            const std::filesystem::path& exe, platform::HostSystem system,
                                            std::string_view update_key, std::string_view running_version);

// Everything the hand-over script needs.
struct HandOver {
    std::uint32_t pid = 0;
    std::filesystem::path exe;
    std::filesystem::path dir;
    std::filesystem::path source;
    std::string hash;
    // Arguments exe is started with (a command-line host's own); none for the
    // desktop program.
    std::vector<std::string> arguments;
};

// A text for the inside of a PowerShell single-quoted string (' doubled),
// and a whole sh single-quoted word (' written as '\''): a quote in a path
// must neither break the script nor add to it.
std::string powershell_escape(std::string_view text);
std::string sh_quote(std::string_view text);

std::string powershell_hand_over_script(const HandOver& plan);
std::string sh_hand_over_script(const HandOver& plan);

// The program and arguments that run the script.
struct HandOverCommand {
    std::string program;
    std::vector<std::string> args;
};
HandOverCommand hand_over_command(const HandOver& plan, platform::HostSystem system);

// Where the routes' self-update runs.
struct SelfUpdateContext {
    ProcessActions* process = nullptr;
    platform::HostSystem system = platform::host_system();
    // The process's working directory ("" = the real one).
    std::filesystem::path work_dir;
    // Where the manifest's local copy is kept.
    SideFiles side_files;
    // CORVANTA_UPDATE_URL, read by the caller.
    std::optional<std::string> update_url;
    // The public key updates must be signed by (built_in_update_key).
    std::string update_key;
    // The version that runs (the version slot): only a newer release is
    // installed.
    std::string running_version = std::string(kBuiltinVersion);
    // Set for command-line hosts: no manifest fetch and no download, nothing
    // installed over our own executable, which restarts with these arguments.
    const std::optional<std::vector<std::string>>* restart_arguments = nullptr;
};

// A command-line host restarts with its own arguments and never installs a
// file over its executable.
bool is_command_line_host(const SelfUpdateContext& context);

// prepare_update in the context's working folder for its running program.
base::Result<VerifiedUpdate> prepare_update(const SelfUpdateContext& context, const UpdateManifest& manifest);

// Stops the engine, removes the split routes and hands over: the script
// installs `replacement` when given (a desktop host only) and starts the
// program again. Success when the hand-over process was started. Blocking.
base::Result<void> restart_with(const SelfUpdateContext& context, const std::optional<VerifiedUpdate>& replacement);

// The restart route's self-update: a desktop host fetches the manifest and
// installs a replacement when prepare_update finds one, a newer release than
// the running one (and restarts unchanged when it does not); a command-line
// host restarts with its arguments. The engine is stopped only once the download is done and
// checked. Success when the hand-over process was started. Blocking.
base::Result<void> self_update_and_restart(const SelfUpdateContext& context);

}  // namespace corvanta::control
