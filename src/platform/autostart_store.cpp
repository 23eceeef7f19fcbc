/*
 * Registers a program to start at sign-in, reads that registration back and removes it. The free
 * functions only build text and command lines; the two store classes carry them out, one by
 * handing commands to the runner, the other by writing a desktop entry file. No result is kept
 * between calls, so each read asks the system again.
 */
#include "platform/autostart_store.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/private_file.hpp"
#include "base/replacement_file.hpp"
#include "base/utf8.hpp"

namespace corvanta::platform {
namespace {

namespace fs = std::filesystem;

// Writes the entry whole: a half-written entry would start a wrong command.
base::Result<void> write_desktop_entry(const fs::path& file, const std::string& text) {
    std::error_code ec;
    // The outcome is not looked at here; the caller gets the result of the write that follows.
    fs::create_directories(file.parent_path(), ec);
    return base::write_file_replacing(file, text);
}

}  // namespace

std::string autostart_command(std::string_view target, bool minimized) {
    // Appended, not `"\"" + text`: GCC 12 takes an insert at the front for an
    // overlapping copy (-Wrestrict).
    std::string command = "\"";
    command += target;
    command += '"';
    if (minimized) command += " --minimized";
    return command;
}

std::string desktop_exec_value(std::string_view target, bool minimized) {
    std::string exec = "\"";
    // First pass, for the quoted argument: a$b becomes "a\$b", and 50% becomes "50%%".
    for (char c : target) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') exec += '\\';
        if (c == '%') exec += '%';
        exec += c;
    }
    exec += '"';
    if (minimized) exec += " --minimized";
    std::string value;
    // Second pass, for the string value, over the result of the first, so backslashes added there
    // are doubled too: "a\$b" ends as "a\\$b", and one backslash in the target ends as four.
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
    // The order matters: write takes element 0 as the start entry and element 1 as the task. The
    // final /f lets both tools replace an existing entry without asking.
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

AutostartFound RunValueAutostart::read() const {
    AutostartFound found;
    if (auto out = runner_.run(run_value_query()); out && out->success()) {
        std::string text = base::utf8_lossy(out->stdout_text);
        if (text.find(kAutostartValueName) != std::string::npos) found.start_entry = std::move(text);
    }
    if (auto out = runner_.run(task_query()); out && out->success()) found.logon_task = true;
    return found;
}

base::Result<void> RunValueAutostart::write(std::string_view target, bool minimized) const {
    const auto commands = autostart_on_commands(autostart_command(target, minimized));
    // Both commands run before the first result is examined, so the task is attempted even when
    // reg gave no result.
    auto ran = runner_.run(commands[0]);
    (void)runner_.run(commands[1]);
    if (!ran) return std::move(ran).error();
    return base::ok();
}

void RunValueAutostart::remove() const {
    for (const auto& command : autostart_off_commands()) (void)runner_.run(command);
}

AutostartFound DesktopFileAutostart::read() const {
    AutostartFound found;
    std::error_code ec;
    if (!fs::exists(file_, ec)) return found;
    std::string text;
    // A file that exists but cannot be opened yields an empty text, not an absent one, so the
    // entry still counts as found.
    if (std::FILE* in = base::open_private_file(file_, "rb")) {
        char piece[4096];
        for (std::size_t got; (got = std::fread(piece, 1, sizeof piece, in)) > 0;) text.append(piece, got);
        std::fclose(in);
    }
    found.start_entry = std::move(text);
    return found;
}

base::Result<void> DesktopFileAutostart::write(std::string_view target, bool minimized) const {
    return write_desktop_entry(file_, desktop_entry_text(target, minimized));
}

void DesktopFileAutostart::remove() const {
    // Passing the error code picks the overload that reports a failed removal without throwing; a
    // file already gone is no error.
    std::error_code ignored;
    fs::remove(file_, ignored);
}

}  // namespace corvanta::platform
