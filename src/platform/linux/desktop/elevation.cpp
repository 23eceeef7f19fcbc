/*
 * Decides whether the process already has the rights it needs and, if not, starts a copy of the
 * program through pkexec. Since pkexec clears the environment, the few variables the copy needs
 * are collected here and put into its command. The copy runs as root, so files it creates for the
 * user are handed back with give_to_invoking_user. The kernel version is also read here.
 */
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <string>

#include "platform/desktop/desktop_process.hpp"
#include "platform/elevation_command.hpp"
#include "platform/environment.hpp"
#include "platform/linux/desktop/instance_files.hpp"
#include "platform/linux/elevation_tool.hpp"

namespace corvanta::platform::desktop {
namespace {

// Bit number of CAP_NET_ADMIN in the kernel's capability masks.
constexpr int kCapNetAdmin = 12;

bool has_net_admin() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) != 0) continue;
        // The mask starts after the 7 characters of "CapEff:" and some blanks. It is hexadecimal:
        // in 0000000000001000 only bit 12 is set, so the test below succeeds.
        const auto hex = line.substr(line.find_first_not_of(" \t", 7));
        unsigned long long caps = 0;
        auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), caps, 16);
        return ec == std::errc() && ((caps >> kCapNetAdmin) & 1) != 0;
    }
    return false;
}

// What the copy needs from our environment, which pkexec clears: the display
// (and its key), and the program's own settings.
std::vector<std::pair<std::string, std::string>> environment_for_copy() {
    std::vector<std::pair<std::string, std::string>> env;
    if (auto display = environment_variable("DISPLAY")) env.emplace_back("DISPLAY", *display);
    if (auto xauthority = environment_variable("XAUTHORITY")) {
        env.emplace_back("XAUTHORITY", *xauthority);
    } else if (auto home = environment_variable("HOME")) {
        // X clients fall back to this file when XAUTHORITY is unset. The copy may have another
        // HOME, so the path is passed on explicitly, but only if the file exists.
        const auto file = std::filesystem::path(*home) / ".Xauthority";
        std::error_code ec;
        if (std::filesystem::exists(file, ec)) env.emplace_back("XAUTHORITY", file.string());
    }
    for (const char* name : {"CORVANTA_LOG", "CORVANTA_BACKTRACE"}) {
        if (auto value = environment_variable(name)) env.emplace_back(name, *value);
    }
    return env;
}

}  // namespace

bool is_elevated() { return ::geteuid() == 0 || has_net_admin(); }

RelaunchOutcome relaunch_elevated(const std::filesystem::path& executable, const std::filesystem::path& work_dir,
                                  const std::vector<std::string>& arguments, const std::string& instance_name) {
    // pkexec returns only when the copy ends; the copy has started once it
    // holds the instance lock.
    const auto lock = instance_files(instance_name).lock;
    return run_elevation_tool(pkexec_command(executable, work_dir, environment_for_copy(), arguments),
                              [&lock] { return lock_held_elsewhere(lock); });
}

// Does nothing unless we are root and pkexec was called by an ordinary user. A link itself changes
// owner, not its target, and a failure is ignored.
void give_to_invoking_user(const std::filesystem::path& path) {
    if (::geteuid() != 0) return;
    const auto uid = pkexec_uid();
    if (!uid || *uid == 0) return;
    // Used when the user has no passwd entry: the group then gets the same number as the user.
    gid_t gid = static_cast<gid_t>(*uid);
    char buffer[4096];
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(*uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) gid = found->pw_gid;
    (void)::lchown(path.c_str(), *uid, gid);
}

void set_app_user_model_id(const std::string&) {}

SystemVersion system_version() {
    SystemVersion version;
    utsname names{};
    if (::uname(&names) != 0) return version;
    // "6.1.0-18-amd64": the first three numbers.
    std::uint32_t* parts[] = {&version.major, &version.minor, &version.build};
    const char* p = names.release;
    const char* end = p + std::char_traits<char>::length(p);
    for (auto* part : parts) {
        auto [next, ec] = std::from_chars(p, end, *part);
        // The number is stored before this test, so "6.1.0-18" fills all three parts and stops at
        // the dash, while "6.1-rc1" leaves the third as it was.
        if (ec != std::errc() || next == end || *next != '.') break;
        p = next + 1;
    }
    return version;
}

}  // namespace corvanta::platform::desktop
