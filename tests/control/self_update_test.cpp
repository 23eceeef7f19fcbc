// The self-update: which file is installed, the Linux hand-over script run
// for real on a temporary executable, and the download rules against a real
// web server.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "control/update/self_update.hpp"
#include "control/update/update_manifest.hpp"
#include "fakes/fake_process_actions.hpp"
#include "platform/process_runner.hpp"
#include "platform/process_start.hpp"
#include "support/child_process.hpp"
#include "support/loopback.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::control {
namespace {

namespace fs = std::filesystem;
using platform::HostSystem;

// The first existing file wins: the finished download, then the build outputs in a fixed order,
// and last the running executable itself. A candidate that is the running executable is passed
// over, so "corvanta-gui" run from the folder yields "target/debug/corvanta-gui" when that exists.
TEST(UpdateSource, DownloadThenCandidatesThenOurOwnFile) {
    struct Case {
        const char* name;
        // Created in this order, which is not the order of preference: "target/release" is listed
        // last in its case and still wins.
        std::vector<const char*> files;
        // Only a path to compare with; the file exists only where `files` names it too.
        const char* exe;
        const char* expected;
    } cases[] = {
        {"tmp first", {"corvanta-gui.update.tmp", "dist/update-server/corvanta-gui"}, "bin/corvanta",
         "corvanta-gui.update.tmp"},
        {"candidate order", {"target/debug/corvanta-gui", "corvanta-gui", "target/release/corvanta-gui"}, "bin/corvanta",
         "target/release/corvanta-gui"},
        {"our own file skipped", {"corvanta-gui", "target/debug/corvanta-gui"}, "corvanta-gui",
         "target/debug/corvanta-gui"},
        {"nothing: our own file", {"corvanta-gui"}, "corvanta-gui", "corvanta-gui"},
    };
    // A new folder for each case, since a file left by an earlier one could win the choice.
    for (const auto& c : cases) {
        testing::TempFolder dir;
        for (const char* f : c.files) dir.write(f, "x");
        EXPECT_EQ(choose_update_source(dir.path(), dir.path() / c.exe, HostSystem::Linux), dir.path() / c.expected)
            << c.name;
    }
    // The system is an argument, so the Windows names ending in ".exe" are checked on any host.
    testing::TempFolder dir;
    dir.write("target/release/corvanta-gui.exe", "x");
    EXPECT_EQ(choose_update_source(dir.path(), dir.path() / "corvanta.exe", HostSystem::Windows),
              dir.path() / "target" / "release" / "corvanta-gui.exe");
}

TEST(UpdateManifestPackage, UrlAndHashAsTheScriptTakesThem) {
    // The parse result is dereferenced unchecked, so `hotpatch` must be valid JSON that completes
    // the object around it.
    auto with = [](const char* hotpatch) {
        return *UpdateManifest::parse(std::string(R"({"packages":{"windows_x64":{"hotpatch":)") + hotpatch + "}}}");
    };
    EXPECT_EQ(update_binary_url(with(R"({"binary_url":" http://u/x.exe "})")), "http://u/x.exe");
    EXPECT_EQ(update_binary_url(with(R"({"binary_url":"https://u/x.exe"})")), "https://u/x.exe");
    // Another scheme, or below a value that is not a string, counts as no URL and raises no error.
    EXPECT_EQ(update_binary_url(with(R"({"binary_url":"ftp://u/x.exe"})")), "");
    EXPECT_EQ(update_binary_url(with(R"({"binary_url":7})")), "");
    // Outer spaces and quotes go and ASCII letters are raised; the bytes of "ß" must pass through
    // unchanged.
    EXPECT_EQ(update_hash(with(R"({"sha256":" 'ab12Cdß' "})")), "AB12CDß");
    EXPECT_EQ(update_hash(with("{}")), "");
}

// The tool prints 64 hex digits before the file name. They are raised to upper case to match the
// form update_hash gives; a failed run yields an empty string.
std::string sha256_upper(const fs::path& file) {
    auto out = platform::make_process_runner()->run({"sha256sum", {file.string()}});
    std::string hash = out ? out->stdout_text.substr(0, 64) : "";
    for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hash;
}

// Gone, or a zombie waiting for us to collect it.
bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    // The line reads like "123 (sleep) Z 1". The name in parentheses may itself hold spaces or
    // ")", so the last ")" is sought, and the state letter stands two characters after it.
    return text.substr(text.rfind(')') + 2, 1) == "Z";
}

mode_t mode_of(const fs::path& p) {
    // Zeroed first, so that a missing file gives mode 0 and fails the comparison instead of
    // reading garbage.
    struct stat st{};
    ::stat(p.c_str(), &st);
    // Drops the file type bits: a regular file's 0100750 becomes 0750.
    return st.st_mode & 07777;
}

TEST(ShHandOver, EndsTheOldProcessInstallsAVerifiedFileAndRestarts) {
    for (bool hash_matches : {true, false}) {
        testing::TempFolder dir;
        // The space and the quote break any path the script fails to quote.
        const fs::path folder = dir.path() / "it's here";
        fs::create_directory(folder);
        const fs::path exe = folder / "app";
        // "started" is a relative path, so it appears in this folder only if the restarted program
        // also runs here.
        std::ofstream(exe) << "#!/bin/sh\necho old \"$@\" > started\n";
        fs::permissions(exe, fs::perms(0750));
        const fs::path tmp = folder / "corvanta-gui.update.tmp";
        std::ofstream(tmp) << "#!/bin/sh\necho new \"$@\" > started\n";
        // Not executable, unlike the program it replaces: the installed file has to take over mode
        // 0750 to start at all.
        fs::permissions(tmp, fs::perms(0644));

        // Sleeps longer than the 10 seconds polled below, so if it has ended by then, it did not
        // simply run out.
        testing::BackgroundProgram old({"sleep", "30"});
        ASSERT_TRUE(old.started());
        HandOver plan;
        plan.pid = static_cast<std::uint32_t>(old.pid());
        plan.exe = exe;
        plan.dir = folder;
        plan.source = tmp;
        // "00" can equal no SHA-256 digest, so the second round must keep and restart the old
        // program.
        plan.hash = hash_matches ? sha256_upper(tmp) : "00";
        plan.arguments = {"run", "a b'c"};
        auto command = hand_over_command(plan, HostSystem::Linux);
        ASSERT_TRUE(platform::start_hidden_detached(command.program, command.args, folder));

        // The script runs on its own after the start returns. The shell creates the file before
        // echo fills it, so the final newline, not the file's existence, marks the end.
        for (int i = 0; i < 1000 && !dir.read("it's here/started").ends_with('\n'); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(dir.read("it's here/started"), hash_matches ? "new run a b'c\n" : "old run a b'c\n");
        EXPECT_TRUE(process_ended(old.pid()));
        EXPECT_FALSE(fs::exists(tmp));
        EXPECT_FALSE(fs::exists(folder / "app.update-new"));
        EXPECT_EQ(mode_of(exe), 0750u);
    }
}

// A web server holding a manifest whose binary_url names a body of `size`
// bytes.
class UpdateServer {
public:
    // The port is picked before the server starts because the manifest must already contain it in
    // binary_url.
    explicit UpdateServer(std::size_t size) : port_(testing::free_loopback_port()) {
        const std::string base = "http://127.0.0.1:" + std::to_string(port_);
        site_.write("update.bin", std::string(size, 'u'));
        site_.write("update_manifest.json",
                    R"({"latest_version":"1.7.0","packages":{"windows_x64":{"hotpatch":{"binary_url":")" + base +
                        R"(/update.bin","sha256":" 'abc' "}}}})");
        server_ = std::make_unique<testing::BackgroundProgram>(std::vector<std::string>{
            "python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", site_.path().string(),
            std::to_string(port_)});
        // Without this wait the first request could arrive before Python listens.
        ready_ = testing::wait_until_listening(port_);
        manifest_url_ = base + "/update_manifest.json";
    }
    bool ready() const { return ready_; }
    const std::string& manifest_url() const { return manifest_url_; }

private:
    // Declared before `server_`, so it is destroyed after it and the served folder outlives the
    // program's handle.
    testing::TempFolder site_;
    std::uint16_t port_;
    std::unique_ptr<testing::BackgroundProgram> server_;
    bool ready_ = false;
    std::string manifest_url_;
};

// The limit is exclusive: 100000 bytes are discarded, 100001 are kept. A discarded download still
// leads to a restart, with the running executable as the source.
TEST(SelfUpdate, OnlyADownloadAbove100000BytesIsInstalled) {
    for (std::size_t size : {100000u, 100001u}) {
        UpdateServer server(size);
        ASSERT_TRUE(server.ready());
        testing::TempFolder work;
        // Records the hand-over without running it, which is why the download is still there to
        // inspect.
        testing::FakeProcessActions process;
        process.executable = work.path() / "bin" / "corvanta-gui";
        SelfUpdateContext context;
        context.process = &process;
        context.system = HostSystem::Linux;
        context.work_dir = work.path();
        context.update_url = server.manifest_url();
        ASSERT_TRUE(self_update_and_restart(context));

        const fs::path tmp = work.path() / "corvanta-gui.update.tmp";
        EXPECT_EQ(fs::exists(tmp), size > 100000) << size;
        if (fs::exists(tmp)) {
            EXPECT_EQ(fs::file_size(tmp), size);
        }
        EXPECT_FALSE(fs::exists(work.path() / "corvanta-gui.update.tmp.part"));
        EXPECT_EQ(process.events(), (std::vector<std::string>{"clean-up", "hand-over"}));
        auto starts = process.starts();
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].program, "/bin/sh");
        EXPECT_EQ(starts[0].dir, work.path());
        const std::string& script = starts[0].args.at(1);
        const std::string source = size > 100000 ? tmp.string() : process.executable->string();
        // The manifest's " 'abc' " arrives as ABC, and it is passed on whichever source was
        // chosen.
        EXPECT_NE(script.find("src=" + sh_quote(source) + "; expected='ABC';"), std::string::npos) << script;
        EXPECT_TRUE(script.ends_with("exec \"$exe\"")) << script;
    }
}

TEST(SelfUpdate, CommandLineHostRestartsItselfWithItsArgumentsAndInstallsNothing) {
    // Large enough to be accepted, so a missing download below cannot be put down to its size.
    UpdateServer server(100001);
    ASSERT_TRUE(server.ready());
    testing::TempFolder work;
    work.write("corvanta-gui", "x");  // a desktop program that must not replace us
    testing::FakeProcessActions process;
    process.executable = work.path() / "corvanta";
    // The context keeps only a pointer to this, so it must live until the last call.
    const std::optional<std::vector<std::string>> arguments = std::vector<std::string>{"run", "--config", "c.yaml"};
    SelfUpdateContext context;
    context.process = &process;
    context.system = HostSystem::Linux;
    context.work_dir = work.path();
    context.update_url = server.manifest_url();
    context.restart_arguments = &arguments;
    ASSERT_TRUE(self_update_and_restart(context));
    EXPECT_FALSE(fs::exists(work.path() / "corvanta-gui.update.tmp"));
    const std::string script = process.starts().at(0).args.at(1);
    // With its own file as the source there is nothing to verify, and the expected hash stays
    // empty.
    EXPECT_NE(script.find("src=" + sh_quote(process.executable->string()) + "; expected='';"), std::string::npos);
    EXPECT_TRUE(script.ends_with("exec \"$exe\" 'run' '--config' 'c.yaml'")) << script;

    // If the hand-over cannot be started, the caller is told so by false.
    process.start_error = "No such file or directory (os error 2)";
    EXPECT_FALSE(self_update_and_restart(context));
}

}  // namespace
}  // namespace corvanta::control
