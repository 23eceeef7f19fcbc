// The `corvanta` binary as a user runs it: streams, exit statuses, the error
// report, colours, and the sub-commands that start other programs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "sample_config.hpp"
#include "support/child_process.hpp"
#include "support/loopback.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::apps::cli {
namespace {

using testing::ProgramOutput;
using testing::ProgramRun;
using testing::RunningProgram;
using testing::TempFolder;
using testing::corvanta_binary;
using testing::run_program;
using testing::read_file;

// Runs the binary to its end in `dir` and gives back its status and both streams. `args` is taken
// by value because the path of the binary is put in front of it as argv[0], so callers pass just
// the sub-command and its options. The last field, 20, is the limit in seconds after which a
// hanging program is killed.
ProgramOutput corvanta(std::vector<std::string> args, const std::filesystem::path& dir,
                       std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), corvanta_binary().string());
    return run_program(ProgramRun{args, dir, std::move(env), {}, 20});
}

// A shell script that writes its arguments, one per line, to `record`.
void write_recording_script(const std::filesystem::path& script, const std::filesystem::path& record,
                            int exit_code = 0) {
    // The script writes to `record`.tmp and then renames it. A rename within one folder is atomic,
    // so whoever sees `record` sees it whole, which wait_for_file relies on. printf repeats its
    // format for each argument, giving one line apiece. The paths stand in single quotes, so they
    // must not contain one themselves.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string() << ".tmp'\nmv '"
                          << record.string() << ".tmp' '" << record.string() << "'\nexit " << exit_code << "\n";
    // The stream above is a temporary, closed at the end of its statement, so the script is
    // complete and no longer open for writing when it is started. A new file has no execute bit,
    // which is why the rights are set here.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

// Needed where the program under test can return before the script it started has written its
// record.
bool wait_for_file(const std::filesystem::path& p) {
    // At most 250 waits of 20 ms, about 5 seconds. The check after the loop gives the answer, so a
    // file that appears during the last wait still counts.
    for (int i = 0; i < 250 && !std::filesystem::exists(p); ++i) ::usleep(20000);
    return std::filesystem::exists(p);
}

TEST(Program, EmptyCommandLineShowsHelpOnStandardErrorWithStatusTwoAndNoLogRecord) {
    TempFolder dir;
    auto r = corvanta({}, dir.path());
    EXPECT_EQ(r.status, 2);
    // Log records go to standard output, as the next test shows, so an empty stream here proves
    // that none was written.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("list-processes"), std::string::npos) << r.err;
}

TEST(Program, RunWithoutConfigurationReportsTheChainWithStatusOne) {
    TempFolder dir;
    auto r = corvanta({"run"}, dir.path(), {{"NO_COLOR", "1"}});
    EXPECT_EQ(r.status, 1);
    // The folder is empty, so the default config.yaml is missing. The load is logged before it is
    // tried, and the check below for the word "引擎" shows that the run ended before the engine was
    // mentioned.
    EXPECT_NE(r.out.find(" INFO corvanta: 加载配置文件: config.yaml\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("引擎"), std::string::npos) << r.out;
    // Compared whole, so a log line that strayed into standard error would fail the test too.
    EXPECT_EQ(r.err, "Error: 读取配置文件 config.yaml 失败\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST(Program, RunWithoutTheRulesKeyReportsTheParserMessage) {
    TempFolder dir;
    // Every top-level key of the sample configuration but `rules` is here, so the parser has just
    // that one to complain about. Its wording is left open below: the report must have the right
    // head and name the key.
    dir.write("config.yaml", "tun: {}\ndns: {}\noutbounds: []\n");
    auto r = corvanta({"run"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: 解析配置文件 YAML 失败\n\nCaused by:\n    ")) << r.err;
    EXPECT_NE(r.err.find("rules"), std::string::npos) << r.err;
}

TEST(Program, HostileConfigurationFilesEndInTheErrorChainAndStatusOne) {
    TempFolder dir;
    // 204800 opening brackets and no closing one, far beyond the depth of 128 named in the
    // expected cause. A parser that recursed without a limit could run out of stack here.
    const std::string nested(200 * 1024, '[');
    // One anchored string of 1 MiB, then 8000 references to it. The file itself stays a little
    // over 1 MiB, but with each alias copied out it would need about 8000 MiB, so a limit on the
    // file size cannot catch it.
    std::string aliased = "tun:\n  name: &big " + std::string(1 << 20, 'x') + "\n  bypass_subnets: [";
    for (int i = 0; i < 8000; ++i) aliased += i ? ", *big" : "*big";
    aliased += "]\ndns: {}\noutbounds: []\nrules: []\n";
    dir.write("nested.yaml", nested);
    // The same nesting under a key that the configuration does use, after valid ones, so the depth
    // limit has to hold inside a value as well as at the root.
    dir.write("nested_rules.yaml", "tun: {}\ndns: {}\noutbounds: []\nrules: " + nested);
    dir.write("aliased.yaml", aliased);
    // 17 MiB is 17825792 bytes, above the limit of 16777216. The content is a single YAML comment,
    // so size is the sole ground for refusal, and the error comes from reading, not from parsing.
    dir.write("huge.yaml", "# " + std::string(17 * 1024 * 1024, 'x') + "\n");
    const auto fifo = dir.path() / "fifo.yaml";
    // Opening a FIFO for reading blocks until a writer comes, and none does here. The program must
    // see the file type first or it would hang until the 20 second limit.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // Plain names are resolved against the working folder, which is `dir`. The two device files
    // give data without end, so reading them to the end would never finish.
    const struct {
        std::string file;
        std::string context;
        std::string cause;  // part of the cause line
    } cases[] = {
        {"nested.yaml", "解析配置文件 YAML 失败", "nested deeper than 128"},
        {"nested_rules.yaml", "解析配置文件 YAML 失败", "nested deeper than 128"},
        {"aliased.yaml", "解析配置文件 YAML 失败", "aliases expand the document too far"},
        {"huge.yaml", "读取配置文件 huge.yaml 失败", "file larger than 16777216 bytes"},
        {"fifo.yaml", "读取配置文件 fifo.yaml 失败", "not a regular file"},
        {"/dev/zero", "读取配置文件 /dev/zero 失败", "not a regular file"},
        {"/dev/urandom", "读取配置文件 /dev/urandom 失败", "not a regular file"},
    };
    for (const auto& c : cases) {
        auto r = corvanta({"run", "-c", c.file}, dir.path(), {{"NO_COLOR", "1"}});
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_TRUE(r.err.starts_with("Error: " + c.context + "\n\nCaused by:\n    ")) << c.file << ": " << r.err;
        EXPECT_NE(r.err.find(c.cause), std::string::npos) << c.file << ": " << r.err;
    }
}

TEST(Program, ColoursOnATerminalUnlessNoColorIsSetAndNotEmpty) {
    TempFolder dir;
    // `script` gives the program a terminal of its own.
    auto on_terminal = [&](const char* no_color) {
        // `script` takes the command as one string and hands it to a shell, so the path of the
        // binary must not contain spaces.
        const std::string command = testing::corvanta_binary().string() + " run";
        // `script` copies what appears on its terminal to its own standard output, so log and
        // error report both arrive in `out`. The recording goes to /dev/null.
        return run_program(ProgramRun{{"script", "-qec", command, "/dev/null"}, dir.path(), {{"NO_COLOR", no_color}}, {},
                                      20});
    };
    // Three runs separate the two conditions: a terminal with an empty NO_COLOR, a terminal with
    // it set, and a pipe with it empty. An empty value counts as not set, so the first run must
    // show colours.
    auto coloured = on_terminal("");
    auto plain = on_terminal("1");
    auto piped = corvanta({"run"}, dir.path(), {{"NO_COLOR", ""}});
    EXPECT_NE(coloured.out.find("\033["), std::string::npos) << coloured.out;
    EXPECT_EQ(plain.out.find("\033["), std::string::npos) << plain.out;
    // Without this check the one above would also pass on empty output, for example if the program
    // had not started.
    EXPECT_NE(plain.out.find("加载配置文件"), std::string::npos) << plain.out;
    // Into a file or a pipe (a redirected log), never.
    EXPECT_EQ(piped.out.find("\033["), std::string::npos) << piped.out;
    EXPECT_NE(piped.out.find("加载配置文件"), std::string::npos) << piped.out;
}

TEST(Program, LaunchStartsTheApplicationWithTheRulesProxyAndItsOwnProfile) {
    TempFolder dir;
    dir.write("config.yaml", testing::sample_config());
    // These scripts stand in for the applications. They carry the names that the sample rules
    // match and lie in the working folder, where `launch` finds them.
    write_recording_script(dir.path() / "chrome.exe", dir.path() / "chrome.args");
    write_recording_script(dir.path() / "code.exe", dir.path() / "code.args");
    const auto data = dir.path() / "data";
    // XDG_DATA_HOME moves the browser profile into the temporary folder, so the test leaves the
    // data folder of the user who runs it alone.
    const std::map<std::string, std::string> env = {{"NO_COLOR", "1"}, {"XDG_DATA_HOME", data.string()}};

    auto r = corvanta({"launch", "chrome.exe", "-u", "https://example.com/ip"}, dir.path(), env);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string banner = "\n================ 应用程序代理分流启动 ================\n"
                               "目标应用: chrome.exe\n命中规则: [浏览器]\n出站代理: SOCKS5 10.0.0.5:1080\n"
                               "访问测试: https://example.com/ip\n" + std::string(55, '=') + "\n\n";
    EXPECT_NE(r.out.find(banner), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("规则评估结果: 应用 [chrome.exe] 命中 [浏览器] -> 出站策略 [remote-socks]"), std::string::npos);
    EXPECT_NE(r.out.find("corvanta_core::launcher: 正在启动应用: chrome.exe, 注入代理: [10.0.0.5:1080]"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("应用已成功启动，PID: "), std::string::npos);
    // `launch` returns once the application is started and does not wait for it, so the record may
    // come later than the exit status.
    ASSERT_TRUE(wait_for_file(dir.path() / "chrome.args"));
    const auto profile = data / "Corvanta" / "EdgeProfile";
    EXPECT_EQ(read_file(dir.path() / "chrome.args"), "--proxy-server=socks5://10.0.0.5:1080\n--user-data-dir=" +
                                                         profile.string() + "\n--new-window\nhttps://example.com/ip\n");
    // The script does not create this folder, so its presence shows that the program made it.
    EXPECT_TRUE(std::filesystem::is_directory(profile));

    // An HTTP outbound still gives the local SOCKS5 default.
    r = corvanta({"launch", "code.exe"}, dir.path(), env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("出站代理: SOCKS5 127.0.0.1:10808\n访问测试: https://api.ipify.org\n"), std::string::npos);
    ASSERT_TRUE(wait_for_file(dir.path() / "code.args"));
    // The first 47 characters are the proxy line, 39 and its line break, and the 7 of "--user-".
    // The rest holds the path of the temporary folder and was checked in full above.
    EXPECT_EQ(read_file(dir.path() / "code.args").substr(0, 47), "--proxy-server=socks5://127.0.0.1:10808\n--user-");
}

TEST(Program, LaunchOfAMissingApplicationFailsAfterTheBanner) {
    TempFolder dir;
    dir.write("config.yaml", testing::sample_config());
    // PATH holds the temporary folder alone, so a program installed on the machine cannot be found
    // by chance.
    auto r = corvanta({"launch", "no-such-app.exe"}, dir.path(), {{"PATH", dir.path().string()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("目标应用: no-such-app.exe"), std::string::npos);
    EXPECT_EQ(r.err, "Error: 未能在系统中找到应用程序可执行文件: no-such-app.exe\n");

    // The configuration is read before the banner is printed, so a missing file leaves no target
    // line on standard output.
    auto missing = corvanta({"launch", "-c", "nope.yaml"}, dir.path());
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out.find("目标应用"), std::string::npos);
    EXPECT_TRUE(missing.err.starts_with("Error: 读取配置文件 nope.yaml 失败\n")) << missing.err;
}

// `gui` looks beside the executable, so these tests run a copy of it.
struct CopiedProgram {
    // Must stay before `binary`: members are initialised in the order they are declared, and the
    // path is built from this folder.
    TempFolder dir;
    std::filesystem::path binary;
    CopiedProgram() : binary(dir.path() / "corvanta") {
        // copy_file carries the permissions over, so the copy can be executed. It throws on
        // failure, which fails the test before a program is run.
        std::filesystem::copy_file(corvanta_binary(), binary);
    }
};

// `gui` ends as the desktop program ends: a status other than 0 (refused
// rights, a start-up error) is an error of its own, with status 1.
TEST(Program, GuiRunsTheDesktopProgramBesideItAndEndsAsItEnds) {
    CopiedProgram copy;
    // The desktop program ends with 3. That number must appear in the message, while `gui` itself
    // ends with 1.
    write_recording_script(copy.dir.path() / "corvanta-gui", copy.dir.path() / "gui.args", 3);
    auto r = run_program(ProgramRun{{copy.binary.string(), "gui"}, copy.dir.path(), {{"NO_COLOR", "1"}}, {}, 20});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("正在启动 Corvanta 原生桌面客户端..."), std::string::npos);
    EXPECT_NE(r.out.find("找到原生桌面端: " + (copy.dir.path() / "corvanta-gui").string() + ", 启动中..."),
              std::string::npos) << r.out;
    EXPECT_TRUE(r.err.starts_with("Error: 桌面端 " + (copy.dir.path() / "corvanta-gui").string() + " 异常退出 (退出码 3)"))
        << r.err;
    // Waited for: the record is there when gui returns. No arguments (the
    // script's printf then writes one empty line).
    EXPECT_EQ(read_file(copy.dir.path() / "gui.args"), "\n");

    // Same script and record, now ending with 0, so the exit code alone decides between the error
    // and success.
    write_recording_script(copy.dir.path() / "corvanta-gui", copy.dir.path() / "gui.args", 0);
    r = run_program(ProgramRun{{copy.binary.string(), "gui"}, copy.dir.path(), {{"NO_COLOR", "1"}}, {}, 20});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Program, GuiWithAFolderInTheDesktopProgramsPlaceFails) {
    CopiedProgram copy;
    // The name exists but cannot be executed. That has to be reported as a failed start and must
    // not lead to the browser fallback, which is for a desktop program that is not there.
    std::filesystem::create_directory(copy.dir.path() / "corvanta-gui");
    auto r = run_program(ProgramRun{{copy.binary.string(), "gui"}, copy.dir.path(), {}, {}, 20});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: 启动桌面端 " + (copy.dir.path() / "corvanta-gui").string() +
                                  " 失败\n\nCaused by:\n    ")) << r.err;
}

TEST(Program, GuiFallbackServesTheDashboardOpensItAndEndsOnCtrlC) {
    CopiedProgram copy;
    auto bin = copy.dir.path() / "bin";
    std::filesystem::create_directory(bin);
    // `bin` comes first in PATH, so this script is found before a real xdg-open and no browser
    // opens. /usr/bin and /bin must follow because the script calls mv.
    write_recording_script(bin / "xdg-open", copy.dir.path() / "opened");
    RunningProgram gui(ProgramRun{{copy.binary.string(), "gui"},
                                  copy.dir.path(),
                                  {{"NO_COLOR", "1"}, {"PATH", bin.string() + ":/usr/bin:/bin"}},
                                  {},
                                  20});
    // This is the text after the address, so once it has appeared the address before it is
    // complete in the output.
    ASSERT_TRUE(gui.wait_for_output("，按 Ctrl+C 可停止服务\n")) << gui.output_so_far();
    const std::string out = gui.output_so_far();
    EXPECT_NE(out.find("未找到独立的 corvanta-gui.exe，启动嵌入式服务并在默认浏览器打开工作台..."), std::string::npos);
    const std::string marker = "Corvanta 工作台已打开: ";
    auto at = out.find(marker);
    ASSERT_NE(at, std::string::npos);
    const std::string url = out.substr(at + marker.size(), out.find("，", at) - at - marker.size());
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:90") || url.starts_with("http://127.0.0.1:91")) << url;
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(17)));
    // Twenty ports are accepted, 9090 to 9109, so the test does not depend on 9090 being free. The
    // prefix check above is wider, as it would let 9000 or 9199 through.
    EXPECT_GE(port, 9090);
    EXPECT_LE(port, 9109);

    ASSERT_TRUE(wait_for_file(copy.dir.path() / "opened"));
    EXPECT_EQ(read_file(copy.dir.path() / "opened"), url + "\n");
    EXPECT_TRUE(testing::wait_until_listening(port));

    // What Ctrl+C sends. Status 0 means that the program handled the signal and ended by itself.
    gui.signal(SIGINT);
    auto r = gui.finish(20);
    EXPECT_EQ(r.status, 0) << r.err;
}

// Without the desktop program, `gui` serves the control API itself: on a
// config.yaml that others could create (its folder is writable by all) it
// refuses to start, as `run` and the desktop program do, and opens nothing.
TEST(Program, GuiFallbackRefusesAConfigurationOthersCouldChange) {
    CopiedProgram copy;
    auto bin = copy.dir.path() / "bin";
    std::filesystem::create_directory(bin);
    write_recording_script(bin / "xdg-open", copy.dir.path() / "opened");
    const auto work = copy.dir.path() / "work";
    std::filesystem::create_directory(work);
    // Set explicitly because the umask usually takes the write bits away when a folder is created.
    // There is no config.yaml inside: the rights of the folder are reason enough to refuse.
    ASSERT_EQ(::chmod(work.c_str(), 0777), 0);
    auto r = run_program(ProgramRun{{copy.binary.string(), "gui"},
                                    work,
                                    {{"NO_COLOR", "1"}, {"PATH", bin.string() + ":/usr/bin:/bin"}},
                                    {},
                                    20});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with("Error: 配置文件 config.yaml 可被其他账户修改: 所在文件夹 " + work.string())) << r.err;
    EXPECT_NE(r.err.find("chmod go-w '" + work.string() + "'"), std::string::npos) << r.err;
    // Neither the xdg-open record nor version.json exists, so the refusal came before the browser
    // was opened and before that file was written to the working folder.
    EXPECT_FALSE(std::filesystem::exists(copy.dir.path() / "opened"));
    EXPECT_FALSE(std::filesystem::exists(work / "version.json"));
}

}  // namespace
}  // namespace corvanta::apps::cli
