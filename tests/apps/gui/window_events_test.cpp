// The window loop's event handler against a fake window, page and services.
#include "apps/gui/window_events.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_desktop_services.hpp"
#include "fakes/fake_main_window.hpp"
#include "support/log_capture.hpp"

namespace corvanta::apps::gui {
namespace {

using platform::desktop::ControlFlow;
using platform::desktop::EventQueue;
using platform::desktop::MenuEvent;
using platform::desktop::TrayEvent;
using platform::desktop::WindowEvent;
using Strings = std::vector<std::string>;

// Runs the window loop's event handler without a desktop. A scene owns the fake window, page and
// services along with the menu and tray queues, and the handler reaches them through the state.
// Clicks are only queued until wake() lets the handler work through them, while window events go
// in directly. The results are then read from the calls the fakes recorded, the visibility kept in
// the state and the exit code in the flow.
struct Scene {
    // Visibility is set in the state and in the fake window alike, so the two agree before the
    // first event.
    explicit Scene(bool visible = true) : state(make_state(visible)) { window.shown = visible; }

    DesktopEventState make_state(bool visible) {
        // The ids as the tests press them: 3 opens, 4 hides, 5 reloads, 6 asks for the update
        // page, 7 for the about page and 8 exits. "1" is not among them, so a press on it has to
        // be dropped.
        return DesktopEventState{TrayMenuIds{"3", "4", "5", "6", "7", "8"},
                                 window,
                                 page,
                                 menu,
                                 tray,
                                 services,
                                 visible};
    }
    void click_menu(const std::string& id) { menu.push(MenuEvent{id}); }
    void click_tray(TrayEvent::Button button, TrayEvent::Kind kind = TrayEvent::Kind::click) {
        tray.push(TrayEvent{kind, button, TrayEvent::State::down});
    }
    // This event makes the handler drain the queues, so clicks pushed before one wake are handled
    // together.
    void wake() { handle_window_event(WindowEvent::events_cleared, flow, state); }
    void event(WindowEvent e) { handle_window_event(e, flow, state); }

    testing::FakeMainWindow window;
    testing::FakeWebView page;
    testing::FakeDesktopServices services;
    EventQueue<MenuEvent> menu;
    EventQueue<TrayEvent> tray;
    ControlFlow flow;
    // Declared last, so that the window, page, services and queues it works on are built before it
    // and destroyed after it.
    DesktopEventState state;
};

TEST(WindowEvents, VisibilityFollowsTheCommands) {
    struct Case {
        const char* name;
        bool visible, minimized;
        std::function<void(Scene&)> act;
        // The exact calls in order, so an extra or a swapped call fails the row.
        Strings window_calls;
        bool visible_after;
    };
    // The inner lambda copies the id pointer; a reference to the parameter would dangle once the
    // helper had returned.
    const auto menu = [](const char* id) { return [id](Scene& s) { s.click_menu(id), s.wake(); }; };
    const auto left = [](Scene& s) { s.click_tray(TrayEvent::Button::left), s.wake(); };
    // Opening restores a minimised window, shows a hidden one and then focuses, in that order,
    // leaving out the steps that are not needed. Hiding is passed on even if the window is hidden
    // already.
    const Case cases[] = {
        {"close hides", true, false, [](Scene& s) { s.event(WindowEvent::close_requested); }, {"hide"}, false},
        {"open shows a hidden window", false, false, menu("3"), {"show", "focus"}, true},
        {"open on a shown window only focuses", true, false, menu("3"), {"focus"}, true},
        {"open restores a minimised window", true, true, menu("3"), {"restore", "focus"}, true},
        {"open restores and shows", false, true, menu("3"), {"restore", "show", "focus"}, true},
        {"hide", true, false, menu("4"), {"hide"}, false},
        {"hide when already hidden", false, false, menu("4"), {"hide"}, false},
        {"left click hides a shown window", true, false, left, {"hide"}, false},
        {"left click shows a hidden one", false, false, left, {"show", "focus"}, true},
        {"a second start shows the window", false, false,
         [](Scene& s) { s.event(WindowEvent::activate_requested); }, {"show", "focus"}, true},
        {"right click changes nothing", true, false,
         [](Scene& s) { s.click_tray(TrayEvent::Button::right), s.wake(); }, {}, true},
        {"pointer moves change nothing", false, false,
         [](Scene& s) {
             // Only the click kind toggles. The window starts hidden, so a move or double click
             // with the left button taken for a click would show up as "show" and "focus".
             s.click_tray(TrayEvent::Button::none, TrayEvent::Kind::enter);
             s.click_tray(TrayEvent::Button::left, TrayEvent::Kind::move);
             s.click_tray(TrayEvent::Button::left, TrayEvent::Kind::double_click);
             s.wake();
         },
         {}, false},
        {"disabled items and unknown ids are dropped", true, false,
         [](Scene& s) { s.click_menu("1"), s.click_menu("zz"), s.wake(); }, {}, true},
    };
    for (const auto& c : cases) {
        Scene s(c.visible);
        s.window.minimized = c.minimized;
        c.act(s);
        EXPECT_EQ(s.window.calls, c.window_calls) << c.name;
        EXPECT_EQ(s.state.window_visible, c.visible_after) << c.name;
        // None of these commands may end the loop or reach a service.
        EXPECT_FALSE(s.flow.exit_code()) << c.name;
        EXPECT_TRUE(s.services.calls.empty()) << c.name;
    }
}

TEST(WindowEvents, UpdateAndAboutShowTheWindowThenAskThePage) {
    Scene s(false);
    s.click_menu("6");
    s.click_menu("7");
    s.wake();
    // The first command shows and focuses the hidden window; the second finds it shown and only
    // focuses.
    EXPECT_EQ(s.window.calls, (Strings{"show", "focus", "focus"}));
    // The typeof test keeps the script from throwing on a page that has not defined the function
    // yet.
    EXPECT_EQ(s.page.scripts, (Strings{"if (typeof openAboutModal === 'function') openAboutModal('update');",
                                       "if (typeof openAboutModal === 'function') openAboutModal('about');"}));
}

TEST(WindowEvents, ExitCleansUpEndsTheLoopAndStillHandlesWhatIsQueuedBehindIt) {
    testing::LogCapture logs;
    Scene s;
    s.click_menu("8");  // exit
    s.click_menu("4");  // hide, queued behind it
    // The menu queue is drained before the tray queue. In the other order this click would hide
    // the shown window and the menu's hide would follow, giving "hide" twice.
    s.click_tray(TrayEvent::Button::left);
    s.wake();
    ASSERT_EQ(s.flow.exit_code(), 0);
    EXPECT_EQ(s.services.calls, (Strings{"stop_engine", "cleanup_split_routes"}));
    // hide, then the left click toggles the hidden window back.
    EXPECT_EQ(s.window.calls, (Strings{"hide", "show", "focus"}));

    // The loop's last event cleans up a second time; the exit code stays.
    s.event(WindowEvent::loop_exiting);
    // Both cleanup steps run again here, the engine before the routes each time, so the services
    // have to bear being called twice.
    EXPECT_EQ(s.services.calls, (Strings{"stop_engine", "cleanup_split_routes", "stop_engine", "cleanup_split_routes"}));
    EXPECT_EQ(s.flow.exit_code(), 0);
    const auto texts = logs.texts("corvanta_gui");
    // Asserted before the indexing below, which needs at least one record.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "收到退出指令，Corvanta 正在安全退出...");
}

// Two presses drained by one wake are not merged: each gives its own service call and its own log
// record.
TEST(WindowEvents, EachReloadCommandStartsItsOwnReload) {
    testing::LogCapture logs;
    Scene s;
    s.click_menu("5");
    s.click_menu("5");
    s.wake();
    EXPECT_EQ(s.services.calls, (Strings{"start_reload", "start_reload"}));
    EXPECT_EQ(logs.texts("corvanta_gui"), (Strings{"触发托盘指令: 重新加载分流规则与出站配置",
                                                   "触发托盘指令: 重新加载分流规则与出站配置"}));
    EXPECT_TRUE(s.window.calls.empty());
}

TEST(WindowEvents, CloseLogsAndDestroyOnlyWarns) {
    testing::LogCapture logs;
    Scene s;
    s.event(WindowEvent::close_requested);
    s.event(WindowEvent::destroyed);
    const auto records = logs.records("corvanta_gui");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, "用户关闭主窗口，自动最小化到系统托盘常驻后台");
    EXPECT_EQ(records[1].level, spdlog::level::warn);
    // Closing only hides the window, and the destroyed event makes no window call at all, so one
    // "hide" is the whole list.
    EXPECT_EQ(s.window.calls, (Strings{"hide"}));
}

}  // namespace
}  // namespace corvanta::apps::gui
