// What the desktop program decides before its window exists: the working
// folder, the start-hidden options, the backdrop and the web view settings.
#include <gtest/gtest.h>

#include <set>

#include "apps/gui/backdrop.hpp"
#include "apps/gui/start_options.hpp"
#include "apps/gui/web_view_settings.hpp"
#include "support/log_capture.hpp"

namespace corvanta::apps::gui {
namespace {

using std::filesystem::path;

// Each test runs one decision over a table of independent rows. The working-folder test passes a
// lambda in place of the file system, and the backdrop test passes a fake facility that records
// what was tried, so the rows need neither real folders nor a real window. The last two tests meet
// in the backdrop kind: apply_backdrop returns the one that took effect, and web_view_settings
// turns such a kind into a transparent or an opaque page.
TEST(WorkingFolder, TwoFoldersUpWinsThenTheProgramsFolderElseUnchanged) {
    struct Case {
        const char* name;
        std::optional<path> executable;
        std::set<path> configs;  // folders holding "config.yaml"
        // An empty value means that the working folder is left as it is.
        std::optional<path> chosen;
    };
    // Two up is counted from the folder that holds the program: /p/target/release/corvanta-gui
    // lies in /p/target/release, and two above that is /p. For /a/corvanta-gui there is just one
    // folder above /a, so a file in the root is not picked, while /a/b/corvanta-gui does reach the
    // root.
    const Case cases[] = {
        {"build layout", path("/p/target/release/corvanta-gui"), {"/p"}, path("/p")},
        {"beside the program", path("/p/target/release/corvanta-gui"), {"/p/target/release"},
         path("/p/target/release")},
        {"both: two up wins", path("/p/target/release/corvanta-gui"), {"/p", "/p/target/release"}, path("/p")},
        {"neither", path("/p/target/release/corvanta-gui"), {}, std::nullopt},
        {"one up does not count", path("/p/target/release/corvanta-gui"), {"/p/target"}, std::nullopt},
        {"grandparent is the root", path("/a/b/corvanta-gui"), {"/"}, path("/")},
        {"no grandparent: only the folder", path("/a/corvanta-gui"), {"/"}, std::nullopt},
        {"no grandparent, folder has it", path("/a/corvanta-gui"), {"/a"}, path("/a")},
        {"links are not resolved", path("/p/link/release/corvanta-gui"), {"/p"}, path("/p")},
        {"unknown executable", std::nullopt, {"/p"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Answers for the file system: a file exists if its parent folder is in the row's set. The
        // check on the name fails the row if the choice ever asks for a file other than
        // config.yaml.
        const auto exists = [&](const path& file) {
            EXPECT_EQ(file.filename(), "config.yaml");
            return c.configs.count(file.parent_path()) > 0;
        };
        EXPECT_EQ(choose_working_dir(c.executable, exists), c.chosen) << c.name;
    }
}

// An option counts as a whole argument with letter case ignored, so an added value, a missing dash
// or a space at either end makes it no match. One match at any position in the list is enough.
TEST(StartHidden, ExactOptionsInAnyLetterCase) {
    struct Case {
        std::vector<std::string> arguments;
        bool hidden;
    };
    const Case cases[] = {
        {{"corvanta-gui"}, false},
        {{"corvanta-gui", "--minimized"}, true},
        {{"corvanta-gui", "-m"}, true},
        {{"corvanta-gui", "/minimized"}, true},
        {{"corvanta-gui", "--silent"}, true},
        {{"corvanta-gui", "--tray"}, true},
        {{"corvanta-gui", "--Minimized"}, true},
        {{"corvanta-gui", "/MINIMIZED"}, true},
        {{"corvanta-gui", "-M"}, true},
        {{"corvanta-gui", "--SILENT"}, true},
        {{"corvanta-gui", "--Tray"}, true},
        {{"corvanta-gui", "x", "--tray"}, true},
        {{"--tray"}, true},  // the program's own path counts too
        {{"corvanta-gui", "--minimized=true"}, false},
        {{"corvanta-gui", "minimized"}, false},
        {{"corvanta-gui", "-min"}, false},
        {{"corvanta-gui", " --tray"}, false},
        {{"corvanta-gui", "--tray "}, false},
        {{"corvanta-gui", "--trayx"}, false},
    };
    for (const auto& c : cases) {
        // Rows have no name, so a failure prints the argument list, in quotes that make the spaces
        // in " --tray" visible.
        EXPECT_EQ(is_start_hidden(c.arguments), c.hidden) << ::testing::PrintToString(c.arguments);
    }
}

// Notes each attempt before deciding whether it fails, so a failed Mica still stands in the calls
// ahead of the Acrylic that follows it. The two flags have to be set before apply_backdrop runs.
class FakeBackdrop final : public BackdropFacility {
public:
    base::VoidResult apply_mica(bool dark_mode) override {
        calls.push_back(dark_mode ? "mica dark" : "mica light");
        // This text comes back inside the expected warning below, so the two must change together;
        // the same holds for the Acrylic error.
        if (mica_fails) return base::Error("Mica 不可用");
        return base::ok();
    }
    base::VoidResult apply_acrylic(platform::desktop::Rgba tint) override {
        calls.push_back("acrylic");
        // Checked on the spot, as the recorded call carries no tint. It is the grey of the web
        // view's background with an alpha of 180.
        EXPECT_EQ(tint, (platform::desktop::Rgba{243, 243, 243, 180}));
        if (acrylic_fails) return base::Error("Acrylic 不可用");
        return base::ok();
    }
    bool mica_fails = false;
    bool acrylic_fails = false;
    std::vector<std::string> calls;
};

TEST(Backdrop, ChoiceByVersionWithFallBacks) {
    constexpr auto Mica = BackdropKind::Mica;
    constexpr auto Acrylic = BackdropKind::Acrylic;
    constexpr auto None = BackdropKind::None;
    struct Case {
        WindowsVersion version;
        bool mica_fails, acrylic_fails;
        BackdropKind kind;
        std::vector<std::string> calls;
        std::vector<std::string> records;  // after the version record
    };
    // Log texts are compared whole, so a change of wording in the program has to be made here too.
    const std::string mica_ok = "[Win11 适配] 成功激活系统原生 Mica (云母) 磨砂视效";
    const std::string acrylic_ok = "[Win10 适配] 成功激活系统原生 Acrylic (亚克力) 模糊视效";
    const std::string none = "[全平台安全兼容] 启用 Microsoft Fluent 2 专属底色渲染，结合前端硬件加速磨砂";
    const std::string mica_failed = "[Win11 适配] Mica 初始化异常: Mica 不可用, 降级至 Acrylic";
    const std::string acrylic_failed = "[Win10 适配] Acrylic 初始化异常: Acrylic 不可用, 启动安全高质感回退";
    // The rows sit on both sides of each limit: under 10.0, build 22000 and up tries Mica, 17763
    // to 21999 goes straight to Acrylic, and 17762 and below tries nothing. Major version 11 gets
    // Mica even with build 100. A failure moves one step down, so a failed Mica on 22631 still
    // tries Acrylic before ending at None.
    const Case cases[] = {
        {{10, 0, 22631}, false, false, Mica, {"mica light"}, {mica_ok}},
        {{10, 0, 22000}, false, false, Mica, {"mica light"}, {mica_ok}},
        {{10, 0, 21999}, false, false, Acrylic, {"acrylic"}, {acrylic_ok}},
        {{10, 0, 17763}, false, false, Acrylic, {"acrylic"}, {acrylic_ok}},
        {{10, 0, 17762}, false, false, None, {}, {none}},
        {{10, 0, 17134}, false, false, None, {}, {none}},
        {{11, 0, 100}, false, false, Mica, {"mica light"}, {mica_ok}},
        {{10, 0, 22631}, true, false, Acrylic, {"mica light", "acrylic"}, {mica_failed, acrylic_ok}},
        {{10, 0, 22631}, true, true, None, {"mica light", "acrylic"}, {mica_failed, acrylic_failed, none}},
        {{10, 0, 19045}, false, true, None, {"acrylic"}, {acrylic_failed, none}},
        {{6, 1, 0}, false, false, None, {}, {none}},  // a Linux kernel release
    };
    for (const auto& c : cases) {
        // Capture and fake are new for each row, so no record or call leaks into the next, and the
        // capture is in place before apply_backdrop logs.
        testing::LogCapture logs;
        FakeBackdrop facility;
        facility.mica_fails = c.mica_fails;
        facility.acrylic_fails = c.acrylic_fails;
        EXPECT_EQ(apply_backdrop(c.version, facility), c.kind) << c.version.build;
        EXPECT_EQ(facility.calls, c.calls) << c.version.build;
        auto expected = c.records;
        // The version record precedes the outcome in every row, so it is built from the row's own
        // numbers, such as 10.0.22631, and put in front.
        expected.insert(expected.begin(), "检测到操作系统内核版本: " + std::to_string(c.version.major) + "." +
                                              std::to_string(c.version.minor) + "." +
                                              std::to_string(c.version.build));
        EXPECT_EQ(logs.texts("corvanta_gui::vibrancy"), expected) << c.version.build;
        for (const auto& r : logs.records("corvanta_gui::vibrancy")) {
            // The level is derived from the text: the two step-down messages hold this phrase and
            // must be warnings, while the version and outcome records are information.
            const bool failure = r.text.find("初始化异常") != std::string::npos;
            EXPECT_EQ(r.level, failure ? spdlog::level::warn : spdlog::level::info) << r.text;
        }
    }
}

TEST(WebViewSettings, AddressAndBackgroundFollowThePortAndTheBackdrop) {
    struct Case {
        std::uint16_t port;
        BackdropKind backdrop;
        std::string url;
        bool transparent;
        // Goes with the transparent flag: 0 lets the system backdrop show through the page, 255
        // covers the window when there is none.
        std::uint8_t alpha;
    };
    const Case cases[] = {
        {9090, BackdropKind::None, "http://127.0.0.1:9090", false, 255},
        {9096, BackdropKind::None, "http://127.0.0.1:9096", false, 255},
        {9091, BackdropKind::Mica, "http://127.0.0.1:9091", true, 0},
        {9109, BackdropKind::Acrylic, "http://127.0.0.1:9109", true, 0},
    };
    for (const auto& c : cases) {
        const auto settings = web_view_settings(c.port, c.backdrop);
        EXPECT_EQ(settings.url, c.url);
        EXPECT_EQ(settings.transparent, c.transparent);
        EXPECT_EQ(settings.background, (platform::desktop::Rgba{243, 243, 243, c.alpha}));
        // Compared with the function's own result, so this holds that the script is passed on, not
        // what it says.
        EXPECT_EQ(settings.guard_script, page_guard_script());
        // The two literals join into one string, and the space that ends the first keeps the
        // switches apart.
        EXPECT_EQ(settings.browser_arguments,
                  "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
                  "--autoplay-policy=no-user-gesture-required");
    }
}

}  // namespace
}  // namespace corvanta::apps::gui
