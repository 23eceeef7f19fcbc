// corvanta-gui for real: its window, web view and tray under Xvfb with a
// window manager and an XEmbed tray, driven with xdotool, xprop and wmctrl.
// Each run of the program is in a network namespace the test makes (with
// loopback only, unless the test builds more) and deletes, and sees a
// /run/user of the test's own, so that the single-instance lock never meets
// one of the machine. Screenshots go to <build>/artifacts/desktop/.
//
// Root only (namespaces, setpriv). One X session for the whole program.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/gui/app_icon.hpp"
#include "platform/file_hash.hpp"
#include "support/child_process.hpp"
#include "support/loopback_peers.hpp"
#include "support/network_namespace.hpp"
#include "support/temp_folder.hpp"
#include "support/x_session.hpp"

namespace corvanta::apps::gui {
namespace {

using testing::ProgramOutput;
using testing::ProgramRun;
using testing::RunningProgram;
using testing::XSession;
using testing::read_file;

constexpr const char* kTitle = "Corvanta 透明分流控制台";
constexpr const char* kTrayReady = "企业级系统托盘图标与上下文菜单已初始化";
constexpr int kNobody = 65534;

// Items of the tray menu by the number of Down presses that reach them
// (the disabled items are skipped).
enum MenuItem { kOpen = 1, kHide = 2, kReload = 3, kUpdate = 4, kAbout = 5, kExit = 6 };

XSession* x_session = nullptr;

std::string sha256_of(const std::filesystem::path& file) { return platform::file_sha256(file).value_or(""); }

class XEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (::geteuid() == 0) x_session = new XSession();
    }
    void TearDown() override {
        delete x_session;
        x_session = nullptr;
    }
};
const auto* const registered_environment = ::testing::AddGlobalTestEnvironment(new XEnvironment);

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

const char* kConfig = R"(tun: {}
dns: {}
outbounds:
  - tag: direct
    protocol: {type: Direct}
rules:
  - name: first rule
    applications: [first.exe]
    outbound: direct
)";

// The page the web view shows instead of the dashboard (CORVANTA_DEV_UI):
// it paints nothing and reports, to a recording server, every load, every
// key press the window sees (and whether it was cancelled), every key press
// that reaches the document, context menus, wheel turns and calls of
// openAboutModal.
const char* kStubPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><style>html, body { background: transparent; margin: 0; height: 100%; }</style></head>
<body>
<input id="field" style="position: absolute; left: 20px; top: 20px; width: 200px">
<textarea id="area" style="position: absolute; left: 20px; top: 60px"></textarea>
<script>
var seq = 0;
function beacon(kind, detail) {
  seq += 1;
  fetch('http://127.0.0.1:BEACON_PORT/b?' + seq + '|' + kind + '|' + encodeURIComponent(detail), { mode: 'no-cors' });
}
window.addEventListener('keydown', function (e) { beacon('window', e.key + (e.defaultPrevented ? ':cancelled' : ':open')); }, true);
document.addEventListener('keydown', function (e) { beacon('document', e.key); });
window.addEventListener('contextmenu', function (e) { beacon('menu', e.target.tagName + (e.defaultPrevented ? ':cancelled' : ':open')); }, true);
window.addEventListener('wheel', function (e) { beacon('wheel', (e.ctrlKey ? 'ctrl' : 'plain') + (e.defaultPrevented ? ':cancelled' : ':open')); }, { capture: true, passive: false });
function openAboutModal(tab) { beacon('modal', tab); }
beacon('load', location.href);
</script>
</body></html>
)";

// Records the query of every request ("GET /b?<query>") inside a namespace.
class BeaconServer {
public:
    explicit BeaconServer(const testing::ScopedNetworkNamespace& ns) : ns_(ns) {
        ns_.run_inside([this] {
            server_ = std::make_unique<testing::ThreadedServer>([this](asio::ip::tcp::socket& s) { serve(s); });
        });
    }
    // The server wakes its accept with a connection of its own, which has
    // to come from inside the namespace.
    ~BeaconServer() {
        ns_.run_inside([this] { server_.reset(); });
    }
    std::uint16_t port() const { return server_ ? server_->port() : 0; }
    std::vector<std::string> beacons() {
        std::lock_guard lock(mu_);
        return beacons_;
    }
    // The beacons of one kind, without their sequence numbers.
    std::vector<std::string> of(const std::string& kind) {
        std::vector<std::pair<int, std::string>> found;
        for (const auto& b : beacons()) {
            const auto bar = b.find('|');
            const auto second = b.find('|', bar + 1);
            if (b.substr(bar + 1, second - bar - 1) == kind) found.emplace_back(std::stoi(b.substr(0, bar)), b.substr(second + 1));
        }
        std::sort(found.begin(), found.end());
        std::vector<std::string> out;
        for (auto& f : found) out.push_back(f.second);
        return out;
    }

private:
    void serve(asio::ip::tcp::socket& s) {
        // A connection the browser opens ahead and never uses must not hold
        // this server (and the test) for ever.
        const timeval limit{5, 0};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        asio::streambuf head;
        std::error_code ec;
        asio::read_until(s, head, "\r\n\r\n", ec);
        std::string line;
        std::istream in(&head);
        std::getline(in, line);
        std::smatch m;
        if (std::regex_search(line, m, std::regex(R"(GET /b\?(\S+) HTTP)"))) {
            std::lock_guard lock(mu_);
            beacons_.push_back(decode(m[1]));
        }
        const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        asio::write(s, asio::buffer(reply), ec);
    }
    static std::string decode(const std::string& text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '%' && i + 2 < text.size()) {
                out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
                i += 2;
            } else {
                out.push_back(text[i]);
            }
        }
        return out;
    }

    const testing::ScopedNetworkNamespace& ns_;
    std::unique_ptr<testing::ThreadedServer> server_;
    std::mutex mu_;
    std::vector<std::string> beacons_;
};

struct Start {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // Inserted between the namespace and the program (setpriv ...).
    std::vector<std::string> as;
    // Another copy of the program (one a test may see replaced).
    std::optional<std::filesystem::path> program;
};

class Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        ASSERT_TRUE(x_session != nullptr && x_session->ready()) << (x_session ? x_session->problem() : "");
        x = x_session;
        static int counter = 0;
        ns = std::make_unique<testing::ScopedNetworkNamespace>(fmt::format("cvgui{}_{}", ::getpid(), ++counter));
        ASSERT_TRUE(ns->created());
        ASSERT_EQ(in_ns({"ip", "link", "set", "lo", "up"}).status, 0);
        work = dir.path() / "work";
        std::filesystem::create_directory(work);
        run_user = dir.path() / "run-user";
        std::filesystem::create_directories(run_user / "0");
        ::chmod((run_user / "0").c_str(), 0700);
        std::error_code ec;
        std::filesystem::create_directories("/run/user", ec);
    }

    void TearDown() override {
        programs.clear();  // killed, with their web processes
    }

    ProgramOutput in_ns(std::vector<std::string> argv, int seconds = XSession::kPatience) {
        return testing::run_program_in_namespace(ns->name(), std::move(argv), seconds);
    }

    std::vector<std::string> command(const Start& s) {
        std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                         "mount --bind \"$0\" /run/user && exec \"$@\"", run_user.string()};
        auto inner = s.as;
        inner.push_back(s.program.value_or(testing::corvanta_gui_binary()).string());
        inner.insert(inner.end(), s.args.begin(), s.args.end());
        auto in = testing::in_network_namespace(ns->name(), inner);
        argv.insert(argv.end(), in.begin(), in.end());
        return argv;
    }

    RunningProgram& start(Start s = {}) {
        s.env.emplace("NO_AT_BRIDGE", "1");
        programs.push_back(std::make_unique<RunningProgram>(ProgramRun{
            command(s), work, s.env,
            {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
             "CORVANTA_LOG", "CORVANTA_BACKTRACE"},
            30}));
        return *programs.back();
    }

    std::string log() { return read_file(work / "corvanta.log"); }
    bool logged(const std::string& text, int seconds = XSession::kPatience) {
        return XSession::eventually([&] { return log().find(text) != std::string::npos; }, seconds);
    }
    std::vector<std::string> windows() { return x->visible_windows(kTitle); }
    bool window_shown(bool shown, int seconds = XSession::kPatience) {
        return XSession::eventually([&] { return windows().empty() != shown; }, seconds);
    }
    std::string window() {
        auto ids = windows();
        return ids.empty() ? std::string() : ids.front();
    }

    // The reply body of a request inside the namespace ("" when none came).
    std::string http(const std::string& path, std::uint16_t port = 9090) {
        return in_ns({"curl", "-sS", "-m", "10", fmt::format("http://127.0.0.1:{}{}", port, path)}).out;
    }

    void shot(const std::string& name) { EXPECT_TRUE(x->screenshot(testing::desktop_artifacts() / (name + ".png"))); }

    void click_tray(int button) {
        x->tool({"xdotool", "mousemove", std::to_string(XSession::kTrayIconX), std::to_string(XSession::kTrayIconY),
                 "click", std::to_string(button)});
    }
    // The menu item reached by `downs` presses of Down, after a right click.
    void choose(MenuItem item, const std::string& screenshot = "") {
        click_tray(3);
        ASSERT_TRUE(XSession::eventually([&] { return menu_open(); }));
        if (!screenshot.empty()) shot(screenshot);
        for (int i = 0; i < item; ++i) x->tool({"xdotool", "key", "Down"});
        x->tool({"xdotool", "key", "Return"});
    }
    bool menu_open() {
        // GTK shows a popup menu as an override-redirect window of type
        // _NET_WM_WINDOW_TYPE_POPUP_MENU.
        const auto ids = x->tool({"xdotool", "search", "--onlyvisible", "--class", "corvanta-gui"}).out;
        std::istringstream lines(ids);
        for (std::string id; std::getline(lines, id);) {
            if (x->tool({"xprop", "-id", id, "_NET_WM_WINDOW_TYPE"}).out.find("POPUP_MENU") != std::string::npos)
                return true;
        }
        return false;
    }

    // Serves the stub page with beacons to `beacons` (CORVANTA_DEV_UI).
    Start with_stub_page(BeaconServer& beacons, Start s = {}) {
        std::filesystem::create_directory(work / "ui");
        std::string page = kStubPage;
        page.replace(page.find("BEACON_PORT"), std::strlen("BEACON_PORT"), std::to_string(beacons.port()));
        std::ofstream(work / "ui/index.html") << page;
        s.env["CORVANTA_DEV_UI"] = "1";
        return s;
    }
    // A second namespace, "network", joined to ours by a veth pair: ours
    // 192.0.2.2/24 with the default route through 192.0.2.1 (so the engine
    // finds a physical card and captures), the other end 192.0.2.1/24.
    void connect_to_network() {
        net = std::make_unique<testing::ScopedNetworkNamespace>(ns->name() + "n");
        ASSERT_TRUE(net->created());
        ASSERT_EQ(testing::run_program(ProgramRun{{"ip", "link", "add", "veth-h", "netns", ns->name(), "type", "veth",
                                                    "peer", "name", "veth-n", "netns", net->name()},
                                                   {}, {}, {}, 20})
                      .status,
                  0);
        for (const auto& argv : std::vector<std::vector<std::string>>{
                 {"ip", "addr", "add", "192.0.2.2/24", "dev", "veth-h"},
                 {"ip", "link", "set", "veth-h", "up"},
                 {"ip", "route", "add", "default", "via", "192.0.2.1"}})
            ASSERT_EQ(in_ns(argv).status, 0);
        for (const auto& argv : std::vector<std::vector<std::string>>{
                 {"ip", "link", "set", "lo", "up"},
                 {"ip", "addr", "add", "192.0.2.1/24", "dev", "veth-n"},
                 {"ip", "link", "set", "veth-n", "up"}})
            ASSERT_EQ(in_net(argv).status, 0);
    }
    ProgramOutput in_net(std::vector<std::string> argv) {
        return testing::run_program_in_namespace(net->name(), std::move(argv));
    }

    // Whether the control API on `port` serves the stub page (the dashboard's
    // development file), which builds before the dashboard page do not.
    bool serves_stub_page(std::uint16_t port = 9090) {
        return http("/", port).find("function openAboutModal(tab)") != std::string::npos;
    }
    // Holds `count` ports from 9090 inside the namespace.
    std::vector<asio::ip::tcp::acceptor> hold_ports(int count) {
        std::vector<asio::ip::tcp::acceptor> held;
        ns->run_inside([&] {
            for (int i = 0; i < count; ++i) {
                held.emplace_back(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                                              std::uint16_t(9090 + i)));
            }
        });
        return held;
    }
    // Answers the visible message box (OK), which has the focus.
    bool answer_box(const std::string& caption) {
        std::string id;
        if (!XSession::eventually([&] {
                id = x->tool({"xdotool", "search", "--onlyvisible", "--name", "^" + caption + "$"}).out;
                return !id.empty();
            }))
            return false;
        id = id.substr(0, id.find('\n'));
        x->tool({"xdotool", "windowactivate", "--sync", id});
        x->tool({"xdotool", "key", "Return"});
        return true;
    }

    BeaconServer& beacon_server() {
        beacons = std::make_unique<BeaconServer>(*ns);
        return *beacons;
    }

    XSession* x = nullptr;
    testing::TempFolder dir;
    std::filesystem::path work;
    std::filesystem::path run_user;
    std::unique_ptr<testing::ScopedNetworkNamespace> ns;
    std::unique_ptr<testing::ScopedNetworkNamespace> net;
    asio::io_context io;
    // Ended before the peers they talk to.
    std::unique_ptr<BeaconServer> beacons;
    std::vector<std::unique_ptr<RunningProgram>> programs;
};

// The ARGB cardinals of _NET_WM_ICON that GTK made from the window icon.
std::vector<std::uint64_t> window_icon_cardinals(XSession& x, const std::string& window) {
    const auto out = x.tool({"xprop", "-id", window, "-notype", "32c", "_NET_WM_ICON"}).out;
    std::vector<std::uint64_t> values;
    const auto eq = out.find('=');
    if (eq == std::string::npos) return values;
    std::istringstream in(out.substr(eq + 1));
    for (std::string item; std::getline(in, item, ',');) values.push_back(std::stoull(item));
    return values;
}

TEST_F(Desktop, TheGuardedPageOverAnOpaqueGreyBackground) {
    std::ofstream(work / "config.yaml") << kConfig;
    auto& beacons = beacon_server();
    ASSERT_NE(beacons.port(), 0);
    auto& gui = start(with_stub_page(beacons));
    ASSERT_TRUE(logged(kTrayReady)) << log();
    ASSERT_TRUE(window_shown(true)) << log();
    if (!serves_stub_page()) GTEST_SKIP() << "the control API of this build does not serve CORVANTA_DEV_UI pages";
    ASSERT_TRUE(XSession::eventually([&] { return !beacons.of("load").empty(); }));
    EXPECT_EQ(beacons.of("load"), (std::vector<std::string>{"http://127.0.0.1:9090/"}));
    const std::string id = window();

    // Where the page paints nothing the web view's own background shows
    // (once the page is painted: its text field is white inside).
    const auto client = x->geometry(id);
    ASSERT_TRUE(client);
    const int wx = client->x, wy = client->y, ww = client->width, wh = client->height;
    const auto page_shot = testing::desktop_artifacts() / "stub-page.png";
    EXPECT_TRUE(XSession::eventually([&] {
        return x->screenshot(page_shot) &&
               XSession::pixel(page_shot, wx + 100, wy + 30) == std::array<int, 3>{255, 255, 255};
    }));
    EXPECT_EQ(XSession::pixel(page_shot, wx + ww * 3 / 4, wy + wh / 2), (std::array<int, 3>{243, 243, 243}));

    // Keys: the guard cancels the browser's shortcuts; others reach the page.
    x->tool({"xdotool", "windowactivate", "--sync", id});
    x->tool({"xdotool", "mousemove", std::to_string(wx + ww / 2), std::to_string(wy + wh / 2), "click", "1"});
    const std::vector<std::pair<std::string, std::string>> cancelled = {
        {"F5", "F5"},           {"ctrl+r", "r"},           {"ctrl+shift+r", "R"}, {"F12", "F12"},
        {"ctrl+shift+i", "I"},  {"ctrl+shift+j", "J"},     {"ctrl+shift+c", "C"}, {"ctrl+u", "u"},
        {"ctrl+p", "p"},        {"ctrl+s", "s"},           {"ctrl+g", "g"},       {"ctrl+plus", "+"},
        {"ctrl+minus", "-"},    {"ctrl+0", "0"},           {"alt+Left", "ArrowLeft"}, {"alt+Right", "ArrowRight"},
    };
    const std::vector<std::pair<std::string, std::string>> passed = {
        {"ctrl+c", "c"}, {"ctrl+v", "v"}, {"ctrl+a", "a"}, {"ctrl+f", "f"}, {"x", "x"}};
    for (const auto& [key, name] : cancelled) x->tool({"xdotool", "key", key});
    for (const auto& [key, name] : passed) x->tool({"xdotool", "key", key});
    // Modifier presses of their own reach the page too; only named keys count,
    // also while waiting: the modifiers' beacons alone can reach the total
    // before the last named key's beacon has arrived.
    const auto window_keys_now = [&] {
        auto keys = beacons.of("window");
        std::erase_if(keys, [](const std::string& k) {
            return k.starts_with("Control:") || k.starts_with("Shift:") || k.starts_with("Alt:");
        });
        return keys;
    };
    const auto document_keys_now = [&] {
        auto keys = beacons.of("document");
        std::erase_if(keys, [](const std::string& k) { return k == "Control" || k == "Shift" || k == "Alt"; });
        return keys;
    };
    const std::size_t presses = cancelled.size() + passed.size();
    ASSERT_TRUE(XSession::eventually([&] {
        return window_keys_now().size() >= presses && document_keys_now().size() >= passed.size();
    })) << ::testing::PrintToString(beacons.beacons());
    std::vector<std::string> seen_by_window, seen_by_document;
    for (const auto& [key, name] : cancelled) seen_by_window.push_back(name + ":cancelled");
    for (const auto& [key, name] : passed) {
        seen_by_window.push_back(name + ":open");
        seen_by_document.push_back(name);
    }
    const auto window_keys = window_keys_now();
    const auto document_keys = document_keys_now();
    EXPECT_EQ(window_keys, seen_by_window);
    EXPECT_EQ(document_keys, seen_by_document);
    EXPECT_EQ(beacons.of("load").size(), 1u);  // nothing reloaded the page

    // The browser's context menu only inside text fields; no zoom by wheel.
    x->tool({"xdotool", "mousemove", std::to_string(wx + 60), std::to_string(wy + 30), "click", "3"});
    x->tool({"xdotool", "key", "Escape"});
    x->tool({"xdotool", "mousemove", std::to_string(wx + ww / 2), std::to_string(wy + wh / 2), "click", "3"});
    x->tool({"xdotool", "keydown", "ctrl", "click", "4", "keyup", "ctrl"});
    x->tool({"xdotool", "click", "5"});
    EXPECT_TRUE(XSession::eventually([&] { return beacons.of("menu").size() >= 2 && beacons.of("wheel").size() >= 2; }));
    EXPECT_EQ(beacons.of("menu"), (std::vector<std::string>{"INPUT:open", "BODY:cancelled"}));
    EXPECT_EQ(beacons.of("wheel"), (std::vector<std::string>{"ctrl:cancelled", "plain:open"}));

    // Update and about show the window and ask the page for its dialog.
    choose(kHide);
    ASSERT_TRUE(window_shown(false));
    choose(kUpdate);
    ASSERT_TRUE(window_shown(true));
    choose(kAbout);
    EXPECT_TRUE(XSession::eventually([&] { return beacons.of("modal").size() >= 2; }));
    EXPECT_EQ(beacons.of("modal"), (std::vector<std::string>{"update", "about"}));
    gui.signal(SIGKILL);
}

TEST_F(Desktop, WindowWithTheDrawnIconAndTrayFromStartToExit) {
    std::ofstream(work / "config.yaml") << kConfig;
    auto& gui = start();
    ASSERT_TRUE(logged(kTrayReady)) << log();
    ASSERT_TRUE(window_shown(true));
    // Minimum client size and the window icon, as the window manager sees them.
    EXPECT_NE(x->tool({"xprop", "-id", window(), "WM_NORMAL_HINTS"}).out.find("program specified minimum size: 800 by 500"),
              std::string::npos);
    const auto icon = draw_app_icon(64);
    std::vector<std::uint64_t> expected{64, 64};
    for (std::size_t i = 0; i < icon.pixels.size(); i += 4) {
        const auto* p = &icon.pixels[i];
        expected.push_back((std::uint64_t(p[3]) << 24) | (std::uint64_t(p[0]) << 16) | (std::uint64_t(p[1]) << 8) | p[2]);
    }
    EXPECT_EQ(window_icon_cardinals(*x, window()), expected);

    // The screenshot is for the eye: taken once the dashboard (where this
    // build serves one) has painted more than a plain background, and the
    // left of its status line (the outbound; the right has an animated dot)
    // has changed from the page's placeholder to the service's first answer
    // (a few seconds at most).
    if (const auto client = x->geometry(window());
        client && in_ns({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "10", "http://127.0.0.1:9090/"}).out ==
                      "200") {
        const auto probe = dir.path() / "probe.png";
        EXPECT_TRUE(XSession::eventually([&] { return x->screenshot(probe) && XSession::colours(probe, *client) > 16; }));
        const XSession::Geometry status_line{client->x, client->y + client->height - 30, 400, 30};
        const auto placeholder = XSession::digest(probe, status_line);
        XSession::eventually([&] { return x->screenshot(probe) && XSession::digest(probe, status_line) != placeholder; }, 5);
    }
    shot("dashboard-window");

    // Closing hides; the service goes on.
    x->tool({"wmctrl", "-c", kTitle});
    EXPECT_TRUE(window_shown(false));
    EXPECT_TRUE(logged("用户关闭主窗口，自动最小化到系统托盘常驻后台"));
    EXPECT_NE(http("/api/status").find("{"), std::string::npos);

    // A left click on the icon toggles the window, once per click.
    click_tray(1);
    EXPECT_TRUE(window_shown(true));
    click_tray(1);
    EXPECT_TRUE(window_shown(false));

    choose(kOpen, "tray-menu");
    EXPECT_TRUE(window_shown(true));
    choose(kHide);
    EXPECT_TRUE(window_shown(false));

    // A second start shows the running instance's window and ends at once.
    const auto log_before = log();
    auto second = start().finish(60);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(window_shown(true));
    EXPECT_EQ(log(), log_before);

    // The reload takes up the edited file.
    std::string edited = kConfig;
    edited.replace(edited.find("first rule"), 10, "second rule");
    std::ofstream(work / "config.yaml") << edited;
    choose(kReload);
    EXPECT_TRUE(logged("成功从 config.yaml 重新加载分流规则库、容灾节点与出站调度器！"));
    EXPECT_NE(http("/api/rules").find("second rule"), std::string::npos);

    // A file that does not load changes nothing, and the user is told why.
    std::ofstream(work / "config.yaml") << "tun: [\n";
    choose(kReload);
    ASSERT_TRUE(XSession::eventually([&] {
        return !x->tool({"xdotool", "search", "--onlyvisible", "--name", "^Corvanta - 重新加载分流规则失败$"}).out.empty();
    })) << log();
    shot("reload-failed-box");
    EXPECT_TRUE(answer_box("Corvanta - 重新加载分流规则失败"));
    EXPECT_TRUE(logged("WARN corvanta_gui: 重新加载配置文件 config.yaml 失败，当前规则与出站保持不变")) << log();
    EXPECT_NE(http("/api/rules").find("second rule"), std::string::npos);

    choose(kExit);
    const auto ended = gui.finish(60);
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_TRUE(logged("收到退出指令，Corvanta 正在安全退出..."));
    EXPECT_EQ(count_of(log(), "Corvanta 已优雅退出并恢复物理网络。"), 1);
}

// The processes the web view starts (and any other child) hold none of the
// program's sockets: neither the control API's listener nor a connection.
TEST_F(Desktop, TheWebViewsProcessesHoldNoneOfOurSockets) {
    std::ofstream(work / "config.yaml") << kConfig;
    start();
    ASSERT_TRUE(logged(kTrayReady)) << log();
    ASSERT_TRUE(window_shown(true));
    const auto listener = in_ns({"ss", "-ltnpH", "sport = :9090"}).out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(listener, m, std::regex(R"(pid=(\d+),fd=(\d+))"))) << listener;
    const std::string gui_pid = m[1];
    const auto proc = std::filesystem::path("/proc");
    const std::string listener_link = std::filesystem::read_symlink(proc / gui_pid / "fd" / m[2].str()).string();
    // The program's sockets: the listener and whatever it holds now.
    std::set<std::string> ours;
    for (const auto& fd : std::filesystem::directory_iterator(proc / gui_pid / "fd")) {
        std::error_code ec;
        const auto link = std::filesystem::read_symlink(fd.path(), ec).string();
        if (link.starts_with("socket:")) ours.insert(link);
    }
    ASSERT_TRUE(ours.count(listener_link));
    // Its descendants, once the web view has started its processes.
    auto parent_of = [&](const std::string& pid) {
        std::ifstream stat(proc / pid / "stat");
        std::string text;
        std::getline(stat, text);
        // A process that ended since the listing has no stat left to read.
        const auto name_end = text.rfind(')');
        if (name_end == std::string::npos) return std::string();
        std::istringstream rest(text.substr(name_end + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        return ppid;
    };
    std::vector<std::string> children;
    XSession::eventually([&] {
        children.clear();
        for (const auto& entry : std::filesystem::directory_iterator(proc)) {
            const std::string pid = entry.path().filename();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            for (std::string up = parent_of(pid); !up.empty() && up != "0" && up != "1"; up = parent_of(up)) {
                if (up == gui_pid) {
                    children.push_back(pid);
                    break;
                }
            }
        }
        return !children.empty();
    });
    ASSERT_FALSE(children.empty()) << "the web view started no process";
    for (const auto& child : children) {
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(proc / child / "fd", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            std::error_code link_ec;
            const auto link = std::filesystem::read_symlink(it->path(), link_ec).string();
            EXPECT_FALSE(ours.count(link)) << "process " << child << " holds " << link
                                           << (link == listener_link ? " (the control API's listener)" : "");
        }
    }
}

// Anyone who can bind the default update port (here `nobody`) can serve a
// manifest and a payload with the payload's own SHA-256, for an upgrade the
// service's account asks for: nothing is installed, the payload never runs, and the served
// update_server_url does not replace the local one. Neither is an update
// without a hash or with a wrong one installed, nor a validly signed release
// that is not newer than the running one (an old release brings its fixed
// holes back). An update signed with the release key (this build's test
// key) is installed and started.
TEST_F(Desktop, OnlyAnUpdateSignedByTheReleaseKeyIsInstalled) {
    std::ofstream(work / "config.yaml") << kConfig;
    const std::string server = "http://127.0.0.1:39999/corvanta";
    std::ofstream(work / "update_manifest.json") << R"({"latest_version":"1.6.1","update_server_url":")" << server
                                                 << "\"}";
    const auto program = work / "bin" / "corvanta-gui";
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file(testing::corvanta_gui_binary(), program);
    const auto original = sha256_of(program);
    // The squatter's site, readable by `nobody`. The replacement records
    // that it ran, and is long enough to count.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    const auto site = dir.path() / "site" / "corvanta";
    std::filesystem::create_directories(site);
    std::ofstream(site / "payload") << "#!/bin/sh\necho upgraded > upgraded\n#" << std::string(120000, 'x') << "\n";
    const auto payload_hash = sha256_of(site / "payload");
    enum class Signed { no, yes };
    auto serve = [&](const std::string& hash_member, Signed sign, const std::string& version = "1.7.0") {
        const auto manifest = site / "update_manifest.json";
        // The squatter also names a server of its own for later updates;
        // the release names the one it is served from.
        const std::string later = sign == Signed::yes ? server : "http://127.0.0.1:39998/elsewhere";
        std::ofstream(manifest) << R"({"latest_version":")" << version << R"(","update_server_url":")" << later
                                << "\","
                                << R"("packages":{"windows_x64":{"hotpatch":{"binary_url":")" << server
                                << R"(/payload")" << hash_member << "}}}}";
        if (sign == Signed::yes) {
            const auto signing = testing::run_program(ProgramRun{
                {std::string(CORVANTA_SOURCE_DIR) + "/scripts/sign-update.py", CORVANTA_UPDATE_TEST_KEY_FILE,
                 manifest.string()}, {}, {}, {}, 30});
            ASSERT_EQ(signing.status, 0) << signing.err;
        }
    };
    const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    auto web_argv = as_nobody;
    // Debian's own Python: one installed under root's home is out of nobody's reach.
    web_argv.insert(web_argv.end(), {"/usr/bin/python3", "-m", "http.server", "39999", "--bind", "127.0.0.1", "--directory",
                                     (dir.path() / "site").string()});
    testing::BackgroundProgram web(testing::in_network_namespace(ns->name(), web_argv));
    // A busy machine may start the program before the site listens.
    ASSERT_TRUE(XSession::eventually([&] { return testing::listener_pid(ns->name(), 39999) != 0; }))
        << "the update site never listened";
    Start s;
    s.program = program;
    auto& gui = start(s);
    ASSERT_TRUE(logged(kTrayReady)) << log();
    // Asked for by the service's own account: nobody may only serve it.
    auto upgrade = [&] {
        return in_ns({"curl", "-sS", "-m", "60", "-X", "POST", "http://127.0.0.1:9090/api/system/upgrade"}).out;
    };

    const std::string payloads_own_hash = R"(,"sha256":")" + payload_hash + "\"";
    struct Refusal {
        const char* name;
        std::string hash_member;
        Signed sign;
        const char* reason;
        const char* version = "1.7.0";
    } refusals[] = {
        {"the payload's own hash, unsigned", payloads_own_hash, Signed::no, "更新清单没有有效的发布签名，已拒绝安装"},
        {"no hash", "", Signed::yes, "更新清单未提供 SHA-256 校验值，已拒绝安装"},
        {"another hash", R"(,"sha256":")" + std::string(64, 'A') + "\"", Signed::yes,
         "更新文件的 SHA-256 与更新清单不符，已拒绝安装"},
        {"the running release", payloads_own_hash, Signed::yes,
         "更新清单的版本 1.6.1 不高于正在运行的版本 1.6.1，已拒绝安装", "1.6.1"},
        {"an older release", payloads_own_hash, Signed::yes,
         "更新清单的版本 1.6.0 不高于正在运行的版本 1.6.1，已拒绝安装", "1.6.0"},
    };
    for (const auto& r : refusals) {
        serve(r.hash_member, r.sign, r.version);
        EXPECT_EQ(upgrade(), std::string(R"({"message":"Corvanta 更新失败: )") + r.reason +
                                 R"(","restarting":false,"success":false,"version":"1.6.1"})")
            << r.name;
        EXPECT_EQ(sha256_of(program), original) << r.name;
        EXPECT_FALSE(std::filesystem::exists(work / "corvanta-gui.update.tmp")) << r.name;
        EXPECT_FALSE(std::filesystem::exists(work / "upgraded")) << r.name;
        EXPECT_NE(http("/api/status").find(R"("version":"1.6.1")"), std::string::npos) << r.name;
        // Only a signed manifest becomes the local copy: the squatter's
        // server for later updates never does.
        const auto local = read_file(work / "update_manifest.json");
        EXPECT_NE(local.find(server), std::string::npos) << r.name << ": " << local;
        EXPECT_EQ(local.find("39998"), std::string::npos) << r.name << ": " << local;
    }

    serve(payloads_own_hash, Signed::yes);
    EXPECT_EQ(upgrade(), R"({"message":"Corvanta v1.7.0 更新已完成，正在重新启动应用...","restarting":true,)"
                         R"("success":true,"version":"1.7.0"})");
    EXPECT_TRUE(XSession::eventually([&] { return std::filesystem::exists(work / "upgraded"); }));
    EXPECT_EQ(sha256_of(program), payload_hash);
    gui.finish(60);  // ended by the hand-over
}

TEST_F(Desktop, StartsHiddenInTheTrayOnTheBuiltInConfiguration) {
    auto& beacons = beacon_server();
    Start hidden = with_stub_page(beacons);
    hidden.args = {"--Tray"};
    auto& gui = start(hidden);
    ASSERT_TRUE(logged(kTrayReady)) << log();
    EXPECT_TRUE(logged("检测到 --minimized 启动参数，Corvanta 正在静默启动至 Windows 系统托盘常驻后台"));
    EXPECT_NE(http("/api/status").find("{"), std::string::npos);
    EXPECT_TRUE(windows().empty());
    // The window exists, unmapped, and its web view has loaded the page:
    // the first show finds it ready.
    EXPECT_FALSE(x->tool({"xdotool", "search", "--name", std::string("^") + kTitle + "$"}).out.empty());
    const bool stub = serves_stub_page();
    if (stub) {
        EXPECT_TRUE(XSession::eventually([&] { return !beacons.of("load").empty(); }));
        EXPECT_TRUE(windows().empty());
    }
    shot("started-in-tray");
    // No "config.yaml": the built-in configuration serves, and start-up
    // writes no file.
    EXPECT_FALSE(std::filesystem::exists(work / "config.yaml"));
    EXPECT_NE(http("/api/rules").find("Local & LAN Direct"), std::string::npos);

    click_tray(1);
    EXPECT_TRUE(window_shown(true));
    if (stub) {
        EXPECT_EQ(beacons.of("load"), (std::vector<std::string>{"http://127.0.0.1:9090/"}));
    }
    gui.signal(SIGKILL);
}

TEST_F(Desktop, TheControlApiTakesTheFirstFreePortOfTheRange) {
    auto held = hold_ports(6);
    std::ofstream(work / "config.yaml") << kConfig;
    auto& beacons = beacon_server();
    auto& gui = start(with_stub_page(beacons));
    ASSERT_TRUE(logged(kTrayReady)) << log();
    EXPECT_TRUE(logged("Corvanta 控制台与集群中枢已启动: http://127.0.0.1:9096"));
    EXPECT_NE(http("/api/status", 9096).find("{"), std::string::npos);
    // The web view shows the page from that port.
    if (serves_stub_page(9096)) {
        EXPECT_TRUE(XSession::eventually([&] { return !beacons.of("load").empty(); }));
        EXPECT_EQ(beacons.of("load"), (std::vector<std::string>{"http://127.0.0.1:9096/"}));
    }
    // The control API's exit ends the desktop program too.
    in_ns({"curl", "-sS", "-m", "10", "-X", "POST", "http://127.0.0.1:9096/api/system/exit"});
    EXPECT_EQ(gui.finish(60).status, 0);
}

TEST_F(Desktop, NoFreePortIsAFatalStartWithoutEngine) {
    auto held = hold_ports(20);
    std::ofstream(work / "config.yaml") << kConfig;
    auto& gui = start();
    ASSERT_TRUE(XSession::eventually([&] {
        return !x->tool({"xdotool", "search", "--onlyvisible", "--name", "^Corvanta 启动错误$"}).out.empty();
    })) << log();
    shot("fatal-start-box");
    ASSERT_TRUE(answer_box("Corvanta 启动错误"));
    const auto ended = gui.finish(60);
    EXPECT_EQ(ended.status, 1) << ended.err;
    const std::string message = "无法在 127.0.0.1:9090-9110 范围内绑定可用端口";
    EXPECT_NE(log().find("Corvanta 启动致命错误: " + message), std::string::npos) << log();
    EXPECT_NE(log().find("\n[FATAL STARTUP ERROR]\n" + message + "\n\n"), std::string::npos) << log();
    EXPECT_EQ(log().find("正在启动 Corvanta 核心服务"), std::string::npos);
}

// Another account could write config.yaml, and so change the routing: the
// start is refused with the file and what to do, before anything runs.
TEST_F(Desktop, AConfigurationOthersMayWriteIsAFatalStart) {
    std::ofstream(work / "config.yaml") << kConfig;
    ::chmod((work / "config.yaml").c_str(), 0666);
    auto& gui = start();
    ASSERT_TRUE(answer_box("Corvanta 启动错误")) << log();
    const auto ended = gui.finish(60);
    EXPECT_EQ(ended.status, 1) << ended.err;
    EXPECT_NE(log().find("Corvanta 启动致命错误: 配置文件 config.yaml 可被其他账户修改: 文件对所有账户可写 (o+w)"),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("chmod go-w '" + (work / "config.yaml").string() + "'"), std::string::npos) << log();
    EXPECT_EQ(log().find("正在启动 Corvanta 核心服务"), std::string::npos);
}

TEST_F(Desktop, ALogFileThatCannotBeOpenedEndsWith101) {
    std::filesystem::create_directory(work / "corvanta.log");
    const auto ended = start().finish(60);
    EXPECT_EQ(ended.status, 101);
    EXPECT_NE(ended.err.find("无法创建或打开 corvanta.log"), std::string::npos) << ended.err;
}

// The engine that corvanta-gui starts captures for real, in a namespace
// pair like tests/e2e/capture_test.sh's: "host" (the program, curl copies)
// and "network" (web server, microsocks), joined by a veth pair. A rule
// added through the control API reroutes the next connection without a
// restart, because the engine shares the API's rules; the exit from the
// tray removes every route the engine added.
TEST_F(Desktop, ARuleAddedThroughTheApiReroutesTheNextCapturedConnection) {
    if (!testing::have_program("microsocks")) GTEST_SKIP() << "microsocks is not installed (scripts/deps.sh)";
    ASSERT_NO_FATAL_FAILURE(connect_to_network());
    for (const auto& address : {"203.0.113.10/32", "198.51.100.20/32"})
        ASSERT_EQ(in_net({"ip", "addr", "add", address, "dev", "lo"}).status, 0);
    std::filesystem::create_directory(dir.path() / "www");
    std::ofstream(dir.path() / "www/hello.txt") << "hello through the capture\n";
    const auto peers = dir.path() / "peers.log";
    std::ofstream(peers).close();
    testing::BackgroundProgram web(testing::in_network_namespace(
        net->name(), {"python3", std::string(CORVANTA_SOURCE_DIR) + "/tests/e2e/http_server.py", "203.0.113.10", "8080",
                     (dir.path() / "www").string(), peers.string()}));
    testing::BackgroundProgram socks(testing::in_network_namespace(
        net->name(), {"microsocks", "-i", "198.51.100.20", "-p", "1080", "-b", "198.51.100.20"}));
    ASSERT_TRUE(XSession::eventually([&] {
        return in_net({"bash", "-c", "exec 3<>/dev/tcp/203.0.113.10/8080 && exec 4<>/dev/tcp/198.51.100.20/1080"})
                   .status == 0;
    }));

    std::ofstream(work / "config.yaml") << R"(tun: {}
dns: {}
outbounds:
  - tag: direct
    protocol: {type: Direct}
  - tag: socks
    protocol: {type: Socks5, server: 198.51.100.20, port: 1080}
rules: []
)";
    std::filesystem::copy_file(testing::which("curl"), work / "appA");
    const auto routes_before = in_ns({"ip", "route", "show", "table", "main"}).out;
    auto& gui = start();
    ASSERT_TRUE(logged(kTrayReady)) << log();
    ASSERT_TRUE(logged("Corvanta 核心引擎已就绪")) << log();
    ASSERT_NE(in_ns({"ip", "route", "show"}).out.find("0.0.0.0/1"), std::string::npos) << log();

    const auto peer_of = [&](const std::string& path) {
        std::string last;
        std::istringstream lines(read_file(peers));
        for (std::string line; std::getline(lines, line);) {
            if (line.size() > path.size() && line.ends_with(" " + path)) last = line.substr(0, line.find(' '));
        }
        return last;
    };
    const auto fetch = [&](const std::string& path) {
        return in_ns({(work / "appA").string(), "-sS", "--max-time", "20", "http://203.0.113.10:8080" + path}, 30).out;
    };
    EXPECT_EQ(fetch("/hello.txt?before"), "hello through the capture\n") << log();
    EXPECT_EQ(peer_of("/hello.txt?before"), "192.0.2.2");

    const auto saved = in_ns({"curl", "-sS", "-m", "10", "--data-binary",
                              R"({"rule":{"name":"appA via socks","applications":["appA"],"target_ips":null,)"
                              R"("domains":null,"ports":null,"outbound":"socks"}})",
                              "http://127.0.0.1:9090/api/rules"}).out;
    EXPECT_NE(saved.find("\"success\":true"), std::string::npos) << saved;
    EXPECT_EQ(fetch("/hello.txt?after"), "hello through the capture\n") << log();
    EXPECT_EQ(peer_of("/hello.txt?after"), "198.51.100.20");

    choose(kExit);
    EXPECT_EQ(gui.finish(60).status, 0);
    EXPECT_EQ(in_ns({"ip", "route", "show", "table", "main"}).out, routes_before);
}

// When the window side cannot be made after the engine has started (here:
// no display), the engine is stopped and its routes removed before the
// error is reported, so the computer keeps its network.
TEST_F(Desktop, AFailedWindowSideLeavesNoRoutesBehind) {
    ASSERT_NO_FATAL_FAILURE(connect_to_network());
    std::ofstream(work / "config.yaml") << kConfig;
    // IPv4 in every table: the routes the engine adds. (The kernel gives the
    // new link its IPv6 link-local address whenever it gets to it.)
    const auto routes_before = in_ns({"ip", "-4", "route", "show", "table", "all"}).out;
    Start headless;
    headless.env["DISPLAY"] = "";
    const auto ended = start(headless).finish(60);
    EXPECT_EQ(ended.status, 1) << ended.err;
    EXPECT_NE(ended.err.find("Corvanta 启动错误"), std::string::npos) << ended.err;
    EXPECT_NE(log().find("Corvanta 核心引擎已就绪"), std::string::npos) << log();
    EXPECT_NE(log().find("Corvanta 已优雅退出并恢复物理网络。"), std::string::npos) << log();
    EXPECT_NE(log().find("\n[FATAL STARTUP ERROR]\n"), std::string::npos) << log();
    EXPECT_EQ(in_ns({"ip", "-4", "route", "show", "table", "all"}).out, routes_before);
}

class DesktopWithoutRoot : public Desktop {
protected:
    void SetUp() override {
        Desktop::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The user's folders: the work folder and its runtime folder.
        for (const auto& p : {dir.path(), work}) ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
        std::filesystem::create_directory(run_user / std::to_string(kNobody));
        ASSERT_EQ(::chown((run_user / std::to_string(kNobody)).c_str(), kNobody, kNobody), 0);
        ::chmod((run_user / std::to_string(kNobody)).c_str(), 0700);
        ::chmod(dir.path().c_str(), 0755);
        fake_bin = dir.path() / "bin";
        std::filesystem::create_directory(fake_bin);
        std::ofstream(work / "config.yaml") << kConfig;
    }
    // pkexec that records its arguments, then runs `then`.
    void fake_pkexec(const std::string& then) {
        const auto path = fake_bin / "pkexec";
        // Its output goes nowhere: a copy that outlives the test program's
        // child must not hold the child's pipes.
        std::ofstream(path) << "#!/bin/sh\nexec >/dev/null 2>&1\nprintf '%s\\n' \"$@\" > "
                            << (work / "pkexec-args").string() << "\n" << then << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
    }
    Start as_nobody(std::vector<std::string> args) {
        Start s;
        s.args = std::move(args);
        s.as = {"setpriv", "--reuid", std::to_string(kNobody), "--regid", std::to_string(kNobody), "--clear-groups",
                "--inh-caps=-all", "env", "PATH=" + fake_bin.string() + ":" + std::getenv("PATH"),
                "HOME=" + work.string()};
        return s;
    }
    std::vector<std::string> expected_args() {
        return {"env", "--chdir=" + work.string(), "DISPLAY=" + x->display(), testing::corvanta_gui_binary().string(),
                "--tray", "x"};
    }
    std::vector<std::string> recorded_args() {
        std::vector<std::string> lines;
        std::istringstream in(read_file(work / "pkexec-args"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::filesystem::path fake_bin;
};

TEST_F(DesktopWithoutRoot, RefusedElevationWarnsAndEndsWith1) {
    fake_pkexec("exit 126");
    auto& gui = start(as_nobody({"--tray", "x"}));
    ASSERT_TRUE(logged("当前未以 root 权限运行，正在通过 pkexec 请求提权...")) << log();
    ASSERT_TRUE(XSession::eventually([&] {
        return !x->tool({"xdotool", "search", "--onlyvisible", "--name", "^Corvanta - 权限不足提示$"}).out.empty();
    }));
    shot("elevation-refused-box");
    ASSERT_TRUE(answer_box("Corvanta - 权限不足提示"));
    const auto ended = gui.finish(60);
    EXPECT_EQ(ended.status, 1) << ended.err;
    EXPECT_EQ(recorded_args(), expected_args());
    // The log stays the user's, so later starts can write it.
    struct stat st {};
    ASSERT_EQ(::stat((work / "corvanta.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(kNobody));
}

// Without pkexec nothing asks for an approval: the box says what is missing
// and how to start the program as root instead, and the program ends with 1.
TEST_F(DesktopWithoutRoot, WithoutPkexecItSaysHowToStartAsRoot) {
    Start s = as_nobody({"--tray", "x"});
    // Only the (empty) folder of stand-ins: no pkexec, whatever the machine has.
    for (auto& a : s.as)
        if (a.starts_with("PATH=")) a = "PATH=" + fake_bin.string();
    auto& gui = start(s);
    ASSERT_TRUE(logged("本机未安装 pkexec，无法请求提权。")) << log();
    ASSERT_TRUE(answer_box("Corvanta - 权限不足提示"));
    const auto ended = gui.finish(30);
    EXPECT_EQ(ended.status, 1) << ended.err;
    EXPECT_NE(log().find("请以 root 身份启动，例如在终端中运行: sudo " + testing::corvanta_gui_binary().string()),
              std::string::npos)
        << log();
}

// Without a display and without pkexec, with root's PATH kept (folders
// this user may not search): the terminal says what is missing and how to
// start as root, not to approve a window that cannot come.
TEST_F(DesktopWithoutRoot, WithoutPkexecOrDisplayTheTerminalSaysHowToStartAsRoot) {
    const auto root_only = dir.path() / "root-only";
    std::filesystem::create_directory(root_only);
    ::chmod(root_only.c_str(), 0700);
    Start s = as_nobody({"--tray"});
    for (auto& a : s.as)
        if (a.starts_with("PATH=")) a = "PATH=" + root_only.string() + ":" + fake_bin.string();
    s.as.insert(std::find(s.as.begin(), s.as.end(), "env") + 1, {"-u", "DISPLAY", "-u", "XAUTHORITY"});
    const auto ended = start(s).finish(60);
    EXPECT_EQ(ended.status, 1) << ended.err;
    EXPECT_NE(ended.err.find("本机未安装 pkexec，无法请求提权。"), std::string::npos) << ended.err << log();
    EXPECT_EQ(ended.err.find("认证窗口"), std::string::npos) << ended.err;
}

TEST_F(DesktopWithoutRoot, TheFirstStartEndsOnceTheElevatedCopyHoldsTheInstance) {
    // The "copy" takes the instance lock and keeps it for a while, as an
    // elevated copy does while it runs; the first start then ends with 0.
    const auto lock = run_user / std::to_string(kNobody) / "corvanta/Corvanta_SingleInstance_Mutex_v1.lock";
    fake_pkexec("exec 9>>" + lock.string() + "\nflock 9\necho $$ > " + (work / "pkexec-pid").string() +
                "\nexec sleep 20");
    const auto ended = start(as_nobody({"--tray", "x"})).finish(60);
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(recorded_args(), expected_args());
    const auto pid = read_file(work / "pkexec-pid");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
}

// The copy that pkexec starts runs as root with PKEXEC_UID naming the user:
// it takes that user's instance lock, and what it creates stays the user's,
// so that the user's later starts without root can write the log.
TEST_F(DesktopWithoutRoot, AnElevatedCopyHandsItsFilesToTheUserWhoStartedIt) {
    Start copy;
    copy.env["PKEXEC_UID"] = std::to_string(kNobody);
    auto& gui = start(copy);
    ASSERT_TRUE(logged(kTrayReady)) << log();
    const auto owner = [](const std::filesystem::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? int(st.st_uid) : -1;
    };
    const auto lock_folder = run_user / std::to_string(kNobody) / "corvanta";
    EXPECT_EQ(owner(work / "corvanta.log"), kNobody);
    EXPECT_EQ(owner(lock_folder), kNobody);
    EXPECT_EQ(owner(lock_folder / "Corvanta_SingleInstance_Mutex_v1.lock"), kNobody);
    EXPECT_EQ(owner(lock_folder / "Corvanta_SingleInstance_Mutex_v1.sock"), kNobody);
    gui.signal(SIGKILL);
}

}  // namespace
}  // namespace corvanta::apps::gui
