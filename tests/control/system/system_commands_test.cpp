// The tool runs of the system proxy, the DNS flush, autostart and the
// restart hand-over, byte for byte as Windows receives them (through the
// command line the runner builds) and as gsettings receives them on Linux.
#include <gtest/gtest.h>

#include "control/state/system_proxy_state.hpp"
#include "control/system/autostart.hpp"
#include "control/system/system_proxy.hpp"
#include "control/update/self_update.hpp"
#include "fakes/recording_command_runner.hpp"
#include "platform/dns_cache.hpp"
#include "platform/process_runner.hpp"
#include "platform/windows_command_line.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::control {
namespace {

using platform::autostart_command;
using platform::autostart_off_commands;
using platform::autostart_on_commands;
using platform::run_value_query;
using platform::task_query;
using platform::windows_command_line;

const platform::RegistryProxySetting kRegistry;
const platform::GnomeProxySetting kGnome;

std::vector<std::string> lines(const std::vector<base::Command>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(windows_command_line(c));
    return out;
}

// The toggle comes first and the server values follow in their own order. Switched off, the server
// list is empty, so one line remains.
std::vector<std::string> proxy_lines(bool enabled, std::string_view proxy, const platform::ProxySettingStore& store) {
    auto commands = store.writes(enabled, proxy);
    std::vector<base::Command> all{commands.toggle};
    all.insert(all.end(), commands.server.begin(), commands.server.end());
    return lines(all);
}

// Both texts stop before the data, to which a case adds the value and " /f". The key is quoted
// because of the blank in "Internet Settings".
constexpr const char* kEnable =
    "reg add \"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\" /v ProxyEnable /t REG_DWORD "
    "/d ";
constexpr const char* kServer =
    "reg add \"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\" /v ProxyServer /t REG_SZ /d ";

TEST(SystemProxyCommands, WindowsRegistryValues) {
    struct Case {
        bool enabled;
        const char* proxy;
        std::vector<std::string> lines;
    } cases[] = {
        {true, "127.0.0.1:10808", {std::string(kEnable) + "1 /f", std::string(kServer) + "socks=socks5://127.0.0.1:10808 /f"}},
        {true, "socks5://10.0.0.1:1080", {std::string(kEnable) + "1 /f", std::string(kServer) + "socks5://10.0.0.1:1080 /f"}},
        {true, "http://10.0.0.1:8080", {std::string(kEnable) + "1 /f", std::string(kServer) + "http://10.0.0.1:8080 /f"}},
        {true, "HTTP://10.0.0.1:8080", {std::string(kEnable) + "1 /f", std::string(kServer) + "socks=socks5://HTTP://10.0.0.1:8080 /f"}},
        {true, "https://x:1", {std::string(kEnable) + "1 /f", std::string(kServer) + "socks=socks5://https://x:1 /f"}},
        {true, "", {std::string(kEnable) + "1 /f", std::string(kServer) + "socks=socks5:// /f"}},
        {true, "my proxy\"1", {std::string(kEnable) + "1 /f", std::string(kServer) + "\"socks=socks5://my proxy\\\"1\" /f"}},
        {false, "127.0.0.1:10808", {std::string(kEnable) + "0 /f"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(proxy_lines(c.enabled, c.proxy, platform::RegistryProxySetting()), c.lines) << c.proxy;
}

// The proxy text is split into host and port: [::1] loses its brackets, a final slash is dropped,
// and an http proxy is set for http and https alike. A port that is missing or above 65535 becomes
// 0, as 99999 does. Inside a quoted literal, a single quote and a backslash each get a backslash
// in front.
TEST(SystemProxyCommands, GnomeSettingsAsGVariantLiterals) {
    const std::string mode = "gsettings set org.gnome.system.proxy mode ";
    // gsettings reads its last argument as a GVariant, so texts carry single quotes of their own
    // while ports are bare numbers.
    auto set = [](const char* schema, const char* key, const char* value) {
        return std::string("gsettings set org.gnome.system.proxy.") + schema + " " + key + " " + value;
    };
    struct Case {
        bool enabled;
        const char* proxy;
        std::vector<std::string> lines;
    } cases[] = {
        {true, "127.0.0.1:10808", {mode + "'manual'", set("socks", "host", "'127.0.0.1'"), set("socks", "port", "10808")}},
        {true, "socks5://[::1]:1080", {mode + "'manual'", set("socks", "host", "'::1'"), set("socks", "port", "1080")}},
        {true, "http://proxy.lan:3128/",
         {mode + "'manual'", set("http", "host", "'proxy.lan'"), set("http", "port", "3128"),
          set("https", "host", "'proxy.lan'"), set("https", "port", "3128")}},
        {true, "", {mode + "'manual'", set("socks", "host", "''"), set("socks", "port", "0")}},
        {true, "o'x\\y:99999", {mode + "'manual'", set("socks", "host", "'o\\'x\\\\y'"), set("socks", "port", "0")}},
        {false, "127.0.0.1:10808", {mode + "'none'"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(proxy_lines(c.enabled, c.proxy, platform::GnomeProxySetting()), c.lines) << c.proxy;
}

constexpr const char* kKey = "\"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\"";

// Switching on is all or nothing: a run that cannot start or that fails
// undoes the runs made before it (and itself), in reverse order, from the
// values read before each run.
TEST(SetSystemProxy, AFailedStepUndoesTheStepsBeforeIt) {
    testing::LogCapture log;
    struct Case {
        const char* name;
        const platform::ProxySettingStore& store;
        // Compared with the whole line, so the undo, which writes another value to the same place,
        // is not refused as well.
        std::string failing;  // the command line that fails
        bool cannot_start;
        std::vector<std::string> runs;
        const char* error;
    };
    const std::string reg = std::string("reg ");
    // Registry: ProxyEnable reads 0x0 and is set to 1, then ProxyServer reads as absent and its
    // write fails. The undo deletes ProxyServer, since there was no value to put back, and writes
    // 0x0. gsettings: the third write fails, and port 1080, host '' and mode 'none' go back in
    // that order.
    const std::vector<Case> cases = {
        {"registry, the server value refused",
         kRegistry,
         std::string(kServer) + "socks=socks5://127.0.0.1:10808 /f",
         false,
         {reg + "query " + kKey + " /v ProxyEnable", std::string(kEnable) + "1 /f", reg + "query " + kKey + " /v ProxyServer",
          std::string(kServer) + "socks=socks5://127.0.0.1:10808 /f", reg + "delete " + kKey + " /v ProxyServer /f",
          std::string(kEnable) + "0x0 /f"},
         "reg 执行失败 (退出码 1): ERROR: Access is denied."},
        {"gsettings, the port cannot start",
         kGnome,
         "gsettings set org.gnome.system.proxy.socks port 10808",
         true,
         {"gsettings get org.gnome.system.proxy mode", "gsettings set org.gnome.system.proxy mode 'manual'",
          "gsettings get org.gnome.system.proxy.socks host", "gsettings set org.gnome.system.proxy.socks host '127.0.0.1'",
          "gsettings get org.gnome.system.proxy.socks port", "gsettings set org.gnome.system.proxy.socks port 10808",
          "gsettings set org.gnome.system.proxy.socks port 1080", "gsettings set org.gnome.system.proxy.socks host ''",
          "gsettings set org.gnome.system.proxy mode 'none'"},
         "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        testing::RecordingCommandRunner runner;
        runner.respond_with([&](const base::Command& command) -> base::Result<base::CommandOutput> {
            const std::string line = windows_command_line(command);
            if (line == c.failing) {
                // A tool that cannot start passes its error on unchanged, whereas a failing exit
                // code is turned into a message with the tool's name, the code and its error
                // output without the line end.
                if (c.cannot_start) return base::Error("No such file or directory (os error 2)");
                return base::CommandOutput{1, "", "ERROR: Access is denied.\r\n"};
            }
            if (line.ends_with("/v ProxyEnable") && command.args[0] == "query")
                return base::CommandOutput{0, "\r\nHKEY_CURRENT_USER\\...\r\n    ProxyEnable    REG_DWORD    0x0\r\n\r\n", ""};
            // A missing value is reported by exit code 1. That must not stop the switch; it tells
            // the undo to delete rather than restore.
            if (line.ends_with("/v ProxyServer") && command.args[0] == "query")
                return base::CommandOutput{1, "", "ERROR: The system was unable to find the specified registry key or value."};
            // The values arrive as GVariant text with a line end, and the undo puts the same text
            // back without the line end.
            if (line == "gsettings get org.gnome.system.proxy mode") return base::CommandOutput{0, "'none'\n", ""};
            if (line == "gsettings get org.gnome.system.proxy.socks host") return base::CommandOutput{0, "''\n", ""};
            if (line == "gsettings get org.gnome.system.proxy.socks port") return base::CommandOutput{0, "1080\n", ""};
            return base::CommandOutput{};
        });
        auto set = set_system_proxy(true, "127.0.0.1:10808", runner, c.store);
        ASSERT_FALSE(set) << c.name;
        EXPECT_EQ(set.error().message(), c.error) << c.name;
        EXPECT_EQ(lines(runner.commands()), c.runs) << c.name;
    }
    // A switch that was undone must not be logged as made.
    EXPECT_TRUE(log.texts("corvanta_core::system_proxy").empty());
}

TEST(SetSystemProxy, TheSwitchIsLoggedOnceEveryRunSucceeded) {
    testing::LogCapture log;
    testing::RecordingCommandRunner runner;
    EXPECT_TRUE(set_system_proxy(true, "127.0.0.1:10808", runner, kRegistry));
    EXPECT_TRUE(set_system_proxy(false, "ignored", runner, kGnome));
    // Two reads and two writes to switch on; switching off is one write.
    EXPECT_EQ(runner.commands().size(), 5u);
    // The entry names the value as it was written, with its socks= prefix, and not the text passed
    // in. The proxy given when switching off does not appear.
    EXPECT_EQ(log.texts("corvanta_core::system_proxy"),
              (std::vector<std::string>{"系统级代理已开启: socks=socks5://127.0.0.1:10808", "系统级代理已关闭"}));
}

TEST(SetSystemProxy, GnomeSettingsForRealInAKeyfileOfItsOwn) {
    if (!testing::have_program("gsettings")) GTEST_SKIP() << "gsettings is not installed";
    testing::TempFolder dir;
    // Both variables must be set before gsettings runs, because the child process inherits them.
    // The keyfile backend then stores in the temporary folder, and the user's own desktop settings
    // stay as they are.
    testing::ScopedEnv backend("GSETTINGS_BACKEND", "keyfile");
    testing::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
    auto runner = platform::make_process_runner();
    const platform::GnomeProxySetting store;
    EXPECT_FALSE(system_proxy_enabled(*runner, store));
    ASSERT_TRUE(set_system_proxy(true, "http://proxy.lan:3128", *runner, store));
    EXPECT_TRUE(system_proxy_enabled(*runner, store));
    const std::string keyfile = dir.read("glib-2.0/settings/keyfile");
    // The keyfile uses the settings path as its group name. One http proxy must fill both groups,
    // and the port is stored as a number without quotes.
    EXPECT_NE(keyfile.find("[system/proxy/http]\nhost='proxy.lan'\nport=3128\n"), std::string::npos) << keyfile;
    EXPECT_NE(keyfile.find("[system/proxy/https]\nhost='proxy.lan'\nport=3128\n"), std::string::npos) << keyfile;
    ASSERT_TRUE(set_system_proxy(false, "", *runner, store));
    EXPECT_FALSE(system_proxy_enabled(*runner, store));
}

TEST(DnsFlushCommand, PerSystem) {
    EXPECT_EQ(windows_command_line(platform::ipconfig_dns_flush()), "ipconfig /flushdns");
    EXPECT_EQ(windows_command_line(platform::resolvectl_dns_flush()), "resolvectl flush-caches");
}

TEST(AutostartCommands, RunValueAndTask) {
    const std::string target = "C:\\Program Files\\Corvanta\\corvanta-gui.exe";
    EXPECT_EQ(autostart_command(target, true), "\"C:\\Program Files\\Corvanta\\corvanta-gui.exe\" --minimized");
    EXPECT_EQ(lines({run_value_query(), task_query()}),
              (std::vector<std::string>{"reg query HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run /v Corvanta",
                                        "schtasks /query /tn CorvantaAutoStart"}));
    // The command is one argument that contains quotes itself, so each inner quote gets a
    // backslash and the whole is quoted again. Without the flag, the data therefore ends in an
    // escaped quote followed by the closing one. Run value and logon task are both written, and /f
    // keeps the tools from asking before they overwrite.
    EXPECT_EQ(lines(autostart_on_commands(autostart_command(target, true))),
              (std::vector<std::string>{
                  "reg add HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run /v Corvanta /t REG_SZ /d "
                  "\"\\\"C:\\Program Files\\Corvanta\\corvanta-gui.exe\\\" --minimized\" /f",
                  "schtasks /create /tn CorvantaAutoStart /tr "
                  "\"\\\"C:\\Program Files\\Corvanta\\corvanta-gui.exe\\\" --minimized\" /sc onlogon /rl highest /f"}));
    EXPECT_EQ(lines(autostart_on_commands(autostart_command(target, false))),
              (std::vector<std::string>{
                  "reg add HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run /v Corvanta /t REG_SZ /d "
                  "\"\\\"C:\\Program Files\\Corvanta\\corvanta-gui.exe\\\"\" /f",
                  "schtasks /create /tn CorvantaAutoStart /tr "
                  "\"\\\"C:\\Program Files\\Corvanta\\corvanta-gui.exe\\\"\" /sc onlogon /rl highest /f"}));
    // Both are removed, as either one alone would still start the program at logon.
    EXPECT_EQ(lines(autostart_off_commands()),
              (std::vector<std::string>{"reg delete HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run /v Corvanta /f",
                                        "schtasks /delete /tn CorvantaAutoStart /f"}));
}

HandOver windows_plan() {
    HandOver plan;
    plan.pid = 4242;
    plan.exe = "C:\\Program Files\\Corvanta\\corvanta-gui.exe";
    plan.dir = "C:\\Program Files\\Corvanta";
    plan.source = "C:\\Program Files\\Corvanta\\corvanta-gui.update.tmp";
    plan.hash = "ABC";
    return plan;
}

TEST(PowerShellHandOver, TheScriptByteForByte) {
    // The old process is stopped after 500 ms and waited for in at most 40 steps of 100 ms, about
    // 4 seconds, because a running program's file cannot be overwritten. The copy is made only if
    // the source is another file, exists and has the expected hash; an empty hash does not pass.
    // The temporary file is then removed and the program started whether or not it was copied, so
    // a refused update still leads to a restart.
    const std::string script =
        "Start-Sleep -Milliseconds 500; Stop-Process -Id 4242 -Force -ErrorAction SilentlyContinue; $w = 0; "
        "while ((Get-Process -Id 4242 -ErrorAction SilentlyContinue) -and $w -lt 40) { Start-Sleep -Milliseconds "
        "100; $w++ }; Start-Sleep -Milliseconds 300; $srcPath = 'C:\\Program Files\\Corvanta\\corvanta-gui.update."
        "tmp'; $expectedHash = 'ABC'; if ($srcPath -ne 'C:\\Program Files\\Corvanta\\corvanta-gui.exe' -and "
        "(Test-Path $srcPath)) { $hashOk = $false; if ($expectedHash -ne '') { $actualHash = (Get-FileHash -Path "
        "$srcPath -Algorithm SHA256).Hash.ToUpper(); if ($actualHash -eq $expectedHash) { $hashOk = $true } }; "
        "if ($hashOk) { Copy-Item -Path $srcPath -Destination 'C:\\Program Files\\Corvanta\\corvanta-gui.exe' "
        "-Force -ErrorAction SilentlyContinue } }; Remove-Item -Path (Join-Path 'C:\\Program Files\\Corvanta' "
        "'corvanta-gui.update.tmp') -Force -ErrorAction SilentlyContinue; Start-Process -FilePath 'C:\\Program "
        "Files\\Corvanta\\corvanta-gui.exe' -WorkingDirectory 'C:\\Program Files\\Corvanta'";
    auto command = hand_over_command(windows_plan(), platform::HostSystem::Windows);
    // The script holds no double quote, so quoting it as one argument changes nothing inside it.
    EXPECT_EQ(windows_command_line({command.program, command.args}),
              "powershell -NoProfile -NonInteractive -Command \"" + script + "\"");
}

// PowerShell reads two single quotes inside a single-quoted string as one, so O'Brien is written
// O''Brien and the string does not end early.
TEST(PowerShellHandOver, AQuoteInAPathStaysInsideItsString) {
    HandOver plan = windows_plan();
    plan.exe = "C:\\Users\\O'Brien\\corvanta.exe";
    plan.dir = "C:\\Users\\O'Brien";
    // Source and program are the same file, as in a plain restart: the script's own comparison
    // then skips the copy.
    plan.source = plan.exe;
    plan.hash = "";
    plan.arguments = {"run", "--config", "my config.yaml"};
    const std::string script = powershell_hand_over_script(plan);
    EXPECT_NE(script.find("-Destination 'C:\\Users\\O''Brien\\corvanta.exe' -Force"), std::string::npos) << script;
    EXPECT_NE(script.find("(Join-Path 'C:\\Users\\O''Brien' 'corvanta-gui.update.tmp')"), std::string::npos);
    // The arguments form one -ArgumentList string, in which "my config.yaml" has double quotes so
    // that it arrives as a single argument.
    EXPECT_TRUE(script.ends_with("Start-Process -FilePath 'C:\\Users\\O''Brien\\corvanta.exe' -WorkingDirectory "
                                 "'C:\\Users\\O''Brien' -ArgumentList 'run --config \"my config.yaml\"'"))
        << script;
    // A doubled quote reads O''B, so this text could come only from a path that was put in
    // unchanged.
    EXPECT_EQ(script.find("O'B"), std::string::npos);
}

// In sh nothing is special inside single quotes, so $HOME and the backquotes stay as text. A quote
// in the path closes the string, adds an escaped quote and opens it again. An empty path still
// needs '' or the word would vanish.
TEST(ShHandOver, QuotesEveryPathAsOneWord) {
    EXPECT_EQ(sh_quote("/opt/O'Brien/$HOME `x`"), "'/opt/O'\\''Brien/$HOME `x`'");
    EXPECT_EQ(sh_quote(""), "''");
    auto command = hand_over_command(windows_plan(), platform::HostSystem::Linux);
    EXPECT_EQ(command.program, "/bin/sh");
    ASSERT_EQ(command.args.size(), 2u);
    EXPECT_EQ(command.args[0], "-c");
}

}  // namespace
}  // namespace corvanta::control
