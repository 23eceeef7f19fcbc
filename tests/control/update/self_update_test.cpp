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
#include "platform/file_hash.hpp"
#include "platform/process_runner.hpp"
#include "platform/process_start.hpp"
#include "support/child_process.hpp"
#include "support/loopback.hpp"
#include "control/signed_manifest.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::control {
namespace {

namespace fs = std::filesystem;
using platform::HostSystem;

// Follows a self-update from choosing a file to swapping it in. Choosing candidates, reading the
// manifest and prepare_update are called directly on small inputs. The hand-over script is run by
// a real shell against a real sleeping process, while self_update_and_restart downloads from a
// local web server and a fake records the start instead of running it. Signed manifests share one
// key from release_key(), so a refusal over the signature comes from a case that asks for it.
TEST(UpdateCandidates, DownloadThenDesktopProgramsNeverOurOwnFile) {
    struct Case {
        const char* name;
        // Written in an order other than the expected one, so the result can't simply follow
        // creation order: debug, folder, release must come back as release, folder, debug.
        std::vector<const char*> files;
        // Relative to the folder. It is only a path to compare with, and exists only when files
        // lists it too.
        const char* exe;
        std::vector<const char*> expected;
    } cases[] = {
        {"tmp first", {"corvanta-gui.update.tmp", "dist/update-server/corvanta-gui"}, "bin/corvanta",
         {"corvanta-gui.update.tmp", "dist/update-server/corvanta-gui"}},
        {"candidate order", {"target/debug/corvanta-gui", "corvanta-gui", "target/release/corvanta-gui"}, "bin/corvanta",
         {"target/release/corvanta-gui", "corvanta-gui", "target/debug/corvanta-gui"}},
        {"our own file skipped", {"corvanta-gui", "target/debug/corvanta-gui"}, "corvanta-gui",
         {"target/debug/corvanta-gui"}},
        {"nothing but our own file", {"corvanta-gui"}, "corvanta-gui", {}},
    };
    for (const auto& c : cases) {
        testing::TempFolder dir;
        for (const char* f : c.files) dir.write(f, "x");
        std::vector<fs::path> expected;
        for (const char* f : c.expected) expected.push_back(dir.path() / f);
        EXPECT_EQ(update_candidates(dir.path(), dir.path() / c.exe, HostSystem::Linux), expected) << c.name;
    }
    testing::TempFolder dir;
    dir.write("target/release/corvanta-gui.exe", "x");
    // The system is a parameter, so the Windows names with .exe can be checked on any host.
    EXPECT_EQ(update_candidates(dir.path(), dir.path() / "corvanta.exe", HostSystem::Windows),
              std::vector<fs::path>{dir.path() / "target" / "release" / "corvanta-gui.exe"});
}

// The SHA-256 of "abc".
constexpr const char* kAbcHash = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

// Made on first use and kept for the whole run, so manifests signed in different helpers and the
// key the tests pass in belong together. Another UpdateSigner has another key, which the wrong-key
// case relies on.
const testing::UpdateSigner& release_key() {
    static const testing::UpdateSigner signer;
    return signer;
}

// With `sha256` as the hash (none: no hash), signed by the release key.
UpdateManifest manifest_with_hash(std::optional<std::string> sha256, bool sign = true) {
    // Without a hash the member is left out altogether, which is not the same as an empty value.
    const std::string members = sha256 ? R"("sha256":")" + *sha256 + "\"" : "";
    // A null signer leaves the manifest unsigned. The result is dereferenced unchecked, so the
    // built text must always parse. The version is 1.7.0 unless the caller names another.
    return *UpdateManifest::parse(testing::update_manifest_json(members, sign ? &release_key() : nullptr));
}

// A file found in the working folder is installed only when the manifest
// vouches for it by its hash, the same as a download, and only under the
// release key's signature.
TEST(PrepareUpdate, OnlyAFileMatchingASignedManifestHash) {
    const std::string other_key = testing::UpdateSigner().public_key();
    // Each refused case breaks one condition and keeps the others, so the message shows which
    // check stopped it. The accepted case gives its hash in lower case inside quotes and blanks,
    // which must still match.
    struct Case {
        const char* name;
        UpdateManifest manifest;
        std::string key;
        // Whether the update file is written at all. Its content is abc, the text kAbcHash belongs
        // to.
        bool planted;
        const char* refusal;  // null: the planted file is taken
    } cases[] = {
        {"matching hash",
         manifest_with_hash(std::string(" 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad' ")),
         release_key().public_key(), true, nullptr},
        {"no key built in", manifest_with_hash(std::string(kAbcHash)), "", true, kNoUpdateKey},
        {"not signed", manifest_with_hash(std::string(kAbcHash), false), release_key().public_key(), true,
         kUnsignedUpdate},
        {"signed by another key", manifest_with_hash(std::string(kAbcHash)), other_key, true, kUnsignedUpdate},
        {"no hash", manifest_with_hash(std::nullopt), release_key().public_key(), true,
         "更新清单未提供 SHA-256 校验值，已拒绝安装"},
        {"not a SHA-256", manifest_with_hash(std::string("abc")), release_key().public_key(), true,
         "更新清单未提供 SHA-256 校验值，已拒绝安装"},
        {"another hash", manifest_with_hash(std::string(64, '0')), release_key().public_key(), true,
         "更新文件的 SHA-256 与更新清单不符，已拒绝安装"},
        {"no file", manifest_with_hash(std::string(kAbcHash)), release_key().public_key(), false,
         "未找到可安装的更新文件"},
    };
    for (const auto& c : cases) {
        testing::TempFolder dir;
        if (c.planted) dir.write("dist/update-server/corvanta-gui", "abc");
        auto prepared = prepare_update(c.manifest, dir.path(), dir.path() / "bin" / "corvanta-gui", HostSystem::Linux,
                                       c.key, "1.6.1");
        if (c.refusal == nullptr) {
            ASSERT_TRUE(prepared) << c.name;
            EXPECT_EQ(prepared->source, dir.path() / "dist" / "update-server" / "corvanta-gui");
            // The hash comes back cleaned and in upper case, whatever form the manifest used.
            EXPECT_EQ(prepared->hash, kAbcHash);
            EXPECT_EQ(prepared->version, "1.7.0");
        } else {
            ASSERT_FALSE(prepared) << c.name;
            EXPECT_EQ(prepared.error().message(), c.refusal) << c.name;
            // A refusal must leave the file found there alone, and with nothing planted it must
            // not create one.
            EXPECT_TRUE(fs::exists(dir.path() / "dist" / "update-server" / "corvanta-gui") == c.planted) << c.name;
        }
    }
}

// A signed release goes in only when it is newer than the running one, by
// the order check_update shows it in: an old release, however validly
// signed, brings back the holes fixed since. Its version is the one the
// signature covers, and it is what the update records.
TEST(PrepareUpdate, OnlyAReleaseNewerThanTheRunningOne) {
    const std::string hash = R"("sha256":")" + std::string(kAbcHash) + "\"";
    // Signed for 1.7.0, then the version changed.
    std::string altered = testing::update_manifest_json(hash, &release_key());
    // Changes five characters after signing, so the signature no longer fits the text. The text
    // has to contain 1.7.0, as replace throws when find comes back empty-handed.
    altered.replace(altered.find("1.7.0"), 5, "9.9.9");
    // Versions compare by number, part by part: 1.10.0 is newer than 1.9.9 although it sorts lower
    // as text. A missing part counts as zero, so 1.6 equals 1.6.0 and is refused, since equal is
    // not newer. A leading v is accepted, but "2.0 final" and an empty text are no version. The
    // altered manifest claims 9.9.9 and still fails on its signature.
    struct Case {
        std::string manifest;
        const char* running;
        std::string refusal;  // empty: installed as `manifest`'s version
    } cases[] = {
        {testing::update_manifest_json(hash, &release_key(), "", "1.7.0"), "1.6.1", ""},
        {testing::update_manifest_json(hash, &release_key(), "", "v1.10.0"), "1.9.9", ""},
        {testing::update_manifest_json(hash, &release_key(), "", "1.6.1"), "1.6.1", not_newer_refusal("1.6.1", "1.6.1")},
        {testing::update_manifest_json(hash, &release_key(), "", "1.6"), "1.6.0", not_newer_refusal("1.6", "1.6.0")},
        {testing::update_manifest_json(hash, &release_key(), "", "1.5.9"), "1.6.1", not_newer_refusal("1.5.9", "1.6.1")},
        {testing::update_manifest_json(hash, &release_key(), "", "1.9.9"), "1.10.0", not_newer_refusal("1.9.9", "1.10.0")},
        {testing::update_manifest_json(hash, &release_key(), "", "2.0 final"), "1.6.1", kNoUpdateVersion},
        {testing::update_manifest_json(hash, &release_key(), "", ""), "1.6.1", kNoUpdateVersion},
        {altered, "1.6.1", kUnsignedUpdate},
    };
    for (const auto& c : cases) {
        testing::TempFolder dir;
        dir.write("dist/update-server/corvanta-gui", "abc");
        const auto manifest = UpdateManifest::parse(c.manifest);
        ASSERT_TRUE(manifest) << c.manifest;
        auto prepared = prepare_update(*manifest, dir.path(), dir.path() / "bin" / "corvanta-gui", HostSystem::Linux,
                                       release_key().public_key(), c.running);
        if (c.refusal.empty()) {
            ASSERT_TRUE(prepared) << c.manifest << ": " << prepared.error().report();
            // The version is recorded as the manifest writes it, so v1.10.0 keeps its v.
            EXPECT_EQ(prepared->version, manifest->string_at({"latest_version"}).value()) << c.manifest;
        } else {
            ASSERT_FALSE(prepared) << c.manifest;
            EXPECT_EQ(prepared.error().message(), c.refusal) << c.manifest;
        }
    }
}

TEST(UpdateManifestPackage, UrlAndHashAsTheScriptTakesThem) {
    // Wraps the text in the nesting where the package members are looked up, so each line below
    // shows only the part that varies.
    auto with = [](const char* hotpatch) {
        return *UpdateManifest::parse(std::string(R"({"packages":{"windows_x64":{"hotpatch":)") + hotpatch + "}}}");
    };
    // Blanks around the address are dropped. Anything that is not an http or https text gives an
    // empty string instead of an error.
    EXPECT_EQ(update_binary_url(with(R"({"binary_url":" http://u/x.exe "})")), "http://u/x.exe");
    EXPECT_EQ(update_binary_url(with(R"({"binary_url":"https://u/x.exe"})")), "https://u/x.exe");
    EXPECT_EQ(update_binary_url(with(R"({"binary_url":"ftp://u/x.exe"})")), "");
    EXPECT_EQ(update_binary_url(with(R"({"binary_url":7})")), "");
    // Blanks and quotes go and ASCII letters become upper case, while the bytes of ß stay as they
    // are. Length is not checked here; prepare_update refuses a value that is no SHA-256.
    EXPECT_EQ(update_hash(with(R"({"sha256":" 'ab12Cdß' "})")), "AB12CDß");
    EXPECT_EQ(update_hash(with("{}")), "");
}

// Takes the hash from the sha256sum tool rather than the program's own hashing, so the script is
// tested against an independent result. Gives an empty text when the tool can't be run.
std::string sha256_upper(const fs::path& file) {
    // The tool prints 64 hex digits followed by the file name, and only the digits are kept.
    auto out = platform::make_process_runner()->run({"sha256sum", {file.string()}});
    std::string hash = out ? out->stdout_text.substr(0, 64) : "";
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hash;
}

// Gone, or a zombie waiting for us to collect it.
bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // No readable stat entry means the process no longer exists.
    if (!std::getline(stat, text)) return true;
    // The state letter stands two places after the closing bracket of the program name, as in "123
    // (sleep) Z 1". The search runs from the end because the name may itself contain a bracket.
    return text.substr(text.rfind(')') + 2, 1) == "Z";
}

mode_t mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    // Drops the file type bits and keeps the permissions, so the result compares directly with
    // 0750.
    return st.st_mode & 07777;
}

TEST(ShHandOver, EndsTheOldProcessInstallsAVerifiedFileAndRestarts) {
    // The three cases differ only in the hash given to the script. The old process must end and a
    // program must start in all of them, but only a matching hash may bring in the new file.
    enum class Hash { matching, wrong, none };
    for (Hash given : {Hash::matching, Hash::wrong, Hash::none}) {
        const bool hash_matches = given == Hash::matching;
        testing::TempFolder dir;
        // The apostrophe and the blank in the name break any path the script leaves unquoted.
        const fs::path folder = dir.path() / "it's here";
        fs::create_directory(folder);
        const fs::path exe = folder / "app";
        // Old and new each write a different word and their arguments to a file in the current
        // folder, which shows who was started, with what, and where.
        std::ofstream(exe) << "#!/bin/sh\necho old \"$@\" > started\n";
        fs::permissions(exe, fs::perms(0750));
        const fs::path tmp = folder / "corvanta-gui.update.tmp";
        std::ofstream(tmp) << "#!/bin/sh\necho new \"$@\" > started\n";
        // Not executable, unlike the old file. The installed program can run only if it takes over
        // the old mode, which is checked at the end.
        fs::permissions(tmp, fs::perms(0644));

        // Plays the running program. It sleeps longer than the wait below lasts, so its end must
        // come from the script and not from the timer.
        testing::BackgroundProgram old({"sleep", "30"});
        ASSERT_TRUE(old.started());
        HandOver plan;
        plan.pid = static_cast<std::uint32_t>(old.pid());
        plan.exe = exe;
        plan.dir = folder;
        plan.source = tmp;
        // A hash of 00 can't match any file, and an empty one means nothing vouches for the
        // source.
        plan.hash = given == Hash::matching ? sha256_upper(tmp) : given == Hash::wrong ? "00" : "";
        // The second argument holds a blank and an apostrophe, and must arrive as one unchanged
        // word.
        plan.arguments = {"run", "a b'c"};
        auto command = hand_over_command(plan, HostSystem::Linux);
        // Success means only that the shell was started. The script goes on by itself, so its
        // results have to be waited for.
        ASSERT_TRUE(platform::start_hidden_detached(command.program, command.args, folder));

        // Polls for up to about ten seconds. Waiting for the line break avoids reading a
        // half-written line.
        for (int i = 0; i < 1000 && !dir.read("it's here/started").ends_with('\n'); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(dir.read("it's here/started"), hash_matches ? "new run a b'c\n" : "old run a b'c\n");
        // The test is the parent of the sleeping process and has not collected it yet, so a zombie
        // counts as ended.
        EXPECT_TRUE(process_ended(old.pid()));
        // The download must be gone in all three cases, refused or installed, and no
        // half-installed copy may stay beside the program.
        EXPECT_FALSE(fs::exists(tmp));
        EXPECT_FALSE(fs::exists(folder / "app.update-new"));
        EXPECT_EQ(mode_of(exe), 0750u);
    }
}

enum class ManifestHash { right, wrong, none };

// A web server holding a manifest whose binary_url names a body of `size`
// bytes, with that body's SHA-256, another one, or none.
class UpdateServer {
public:
    // The port is picked before anything is written, because the manifest has to contain the full
    // address of the body.
    explicit UpdateServer(std::size_t size, ManifestHash hash = ManifestHash::right)
        : port_(testing::free_loopback_port()) {
        const std::string base = "http://127.0.0.1:" + std::to_string(port_);
        // Written before the manifest, since the manifest carries the hash of this very file.
        const fs::path body = site_.write("update.bin", std::string(size, 'u'));
        std::string members = R"("binary_url":")" + base + R"(/update.bin")";
        if (hash == ManifestHash::right) members += R"(,"sha256":")" + platform::file_sha256(body).value_or("") + "\"";
        if (hash == ManifestHash::wrong) members += R"(,"sha256":")" + std::string(64, 'A') + "\"";
        // Signed whichever hash was chosen, so a refused download is down to its hash, size or
        // version and never to the signature.
        site_.write("update_manifest.json", testing::update_manifest_json(members, &release_key()));
        server_ = std::make_unique<testing::BackgroundProgram>(std::vector<std::string>{
            "python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", site_.path().string(),
            std::to_string(port_)});
        // Starting the program does not mean it listens yet, and without this wait the first
        // download could be refused.
        ready_ = testing::wait_until_listening(port_);
        manifest_url_ = base + "/update_manifest.json";
    }
    bool ready() const { return ready_; }
    const std::string& manifest_url() const { return manifest_url_; }

private:
    // Declared before server_ so that it is destroyed after it: the web server goes first, then
    // the folder it serves.
    testing::TempFolder site_;
    std::uint16_t port_;
    std::unique_ptr<testing::BackgroundProgram> server_;
    bool ready_ = false;
    std::string manifest_url_;
};

// Only a complete download above 100,000 bytes whose hash the manifest gives
// is installed, of a release newer than the running one (a restart does not
// install an old one either), and the engine is stopped only once it is in.
TEST(SelfUpdate, InstallsOnlyAVerifiedDownloadAndStopsTheEngineAfterIt) {
    // The size cases sit on both sides of the limit: 100000 bytes is still refused and 100001 is
    // the smallest size that passes.
    struct Case {
        const char* name;
        std::size_t size;
        ManifestHash hash;
        bool installed;
        // Older than the served 1.7.0 unless a case says otherwise. The last case names 1.7.0
        // itself, so nothing is newer.
        const char* running = "1.6.1";
    } cases[] = {
        {"verified", 100001, ManifestHash::right, true},
        {"too small", 100000, ManifestHash::right, false},
        {"wrong hash", 100001, ManifestHash::wrong, false},
        {"no hash", 100001, ManifestHash::none, false},
        {"the running release", 100001, ManifestHash::right, false, "1.7.0"},
    };
    for (const auto& c : cases) {
        UpdateServer server(c.size, c.hash);
        ASSERT_TRUE(server.ready());
        testing::TempFolder work;
        testing::FakeProcessActions process;
        process.executable = work.path() / "bin" / "corvanta-gui";
        const fs::path tmp = work.path() / "corvanta-gui.update.tmp";
        // Filled in by the fake at the moment of the clean-up. A look after the call could not
        // tell whether the download was complete before the engine stopped.
        bool download_in_at_stop = false;
        process.at_clean_up = [&] { download_in_at_stop = fs::exists(tmp) && fs::file_size(tmp) == c.size; };
        SelfUpdateContext context;
        context.process = &process;
        context.system = HostSystem::Linux;
        context.work_dir = work.path();
        context.side_files = SideFiles{work.path() / "config.yaml"};
        context.update_url = server.manifest_url();
        context.update_key = release_key().public_key();
        context.running_version = c.running;
        // True in every case, because a refused update still leads to a restart, just of the
        // program already there.
        ASSERT_TRUE(self_update_and_restart(context));

        // The fake never runs the script, so an accepted download is still in the folder here;
        // moving it is the script's job.
        EXPECT_EQ(fs::exists(tmp), c.installed) << c.name;
        EXPECT_EQ(download_in_at_stop, c.installed) << c.name;
        // No partial download may be left, whether it was accepted or refused.
        EXPECT_FALSE(fs::exists(work.path() / "corvanta-gui.update.tmp.part"));
        EXPECT_EQ(process.events(), (std::vector<std::string>{"clean-up", "hand-over"}));
        auto starts = process.starts();
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].program, "/bin/sh");
        EXPECT_EQ(starts[0].dir, work.path());
        const std::string& script = starts[0].args.at(1);
        // With nothing to install the script is given the running program as its own source, along
        // with an empty hash.
        const std::string source = c.installed ? tmp.string() : process.executable->string();
        const std::string hash = c.installed ? *platform::file_sha256(tmp) : "";
        EXPECT_NE(script.find("src=" + sh_quote(source) + "; expected=" + sh_quote(hash) + ";"), std::string::npos)
            << c.name << ": " << script;
        // No restart arguments were set, so nothing may follow the program name.
        EXPECT_TRUE(script.ends_with("exec \"$exe\"")) << script;
    }
}

TEST(SelfUpdate, CommandLineHostRestartsItselfWithItsArgumentsAndInstallsNothing) {
    // Large enough and with a right hash, so size and hash are no reason for the missing download
    // below.
    UpdateServer server(100001);
    ASSERT_TRUE(server.ready());
    testing::TempFolder work;
    work.write("corvanta-gui", "x");  // a desktop program that must not replace us
    testing::FakeProcessActions process;
    process.executable = work.path() / "corvanta";
    // Needs a name of its own because the context keeps only a pointer to it, which must stay
    // valid for both calls.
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
    // The command-line program restarts itself: neither the download nor the desktop program lying
    // in the folder may show up as the source.
    EXPECT_NE(script.find("src=" + sh_quote(process.executable->string()) + "; expected='';"), std::string::npos);
    EXPECT_TRUE(script.ends_with("exec \"$exe\" 'run' '--config' 'c.yaml'")) << script;

    // A failed start is the caller's only sign that no successor is coming, so it must be returned
    // as false.
    process.start_error = "No such file or directory (os error 2)";
    EXPECT_FALSE(self_update_and_restart(context));
}

}  // namespace
}  // namespace corvanta::control
