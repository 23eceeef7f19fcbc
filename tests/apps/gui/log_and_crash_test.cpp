// The desktop program's log file and its crash report.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "apps/gui/crash_report.hpp"
#include "apps/gui/gui_log.hpp"
#include "apps/gui/startup_error.hpp"
#include "base/log.hpp"
#include "base/logger_of.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::apps::gui {
namespace {

// A pointer to a function, so lg() asks for the logger anew at each call and not once before a
// test has installed its sinks.
constexpr auto lg = &base::log::logger_of<"corvanta_gui">;

using spdlog::level::level_enum;
namespace lvl = spdlog::level;

// Splits at '\n' and drops it, so "a\nb" and "a\nb\n" both give two lines. Empty lines in between
// are kept, and a '\r' would stay at the end of its line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A filter is a list of directives parted by commas: a bare level sets the default, target=level
// sets one target. A space after a comma and a comma at the end are accepted, but ",," holds no
// directive and is invalid. One bad directive spoils the whole text: "debug,nonsense" falls back
// to info, not to debug.
TEST(LogFilter, DirectivesAndTheirFallBack) {
    struct Case {
        const char* text;
        bool valid;
        // The default level expected from log_filter_from, for valid texts too:
        // "corvanta_core=debug" names no bare level, so its default is info.
        level_enum fallback;
        std::vector<std::pair<std::string, level_enum>> targets;
    };
    const Case cases[] = {
        {"debug", true, lvl::debug, {}},
        {"INFO", true, lvl::info, {}},
        {"corvanta_core=debug", true, lvl::info, {{"corvanta_core", lvl::debug}}},
        {"warn, corvanta_gui=trace", true, lvl::warn, {{"corvanta_gui", lvl::trace}}},
        {"error,brindle::socket=off,", true, lvl::err, {{"brindle::socket", lvl::off}}},
        {"", false, lvl::info, {}},
        {",,", false, lvl::info, {}},
        {"verbose", false, lvl::info, {}},
        {"=debug", false, lvl::info, {}},
        {"corvanta_core=", false, lvl::info, {}},
        {"corvanta_core=loud", false, lvl::info, {}},
        {"debug,nonsense", false, lvl::info, {}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_log_filter(c.text);
        EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
        // Unlike parse_log_filter, this always gives a usable filter: a text that fails to parse
        // becomes plain info with no targets.
        const LogFilter used = log_filter_from(std::string(c.text));
        EXPECT_EQ(used.default_level, c.fallback) << c.text;
        EXPECT_EQ(used.targets, c.targets) << c.text;
    }
    // No text at all counts the same as an invalid one.
    EXPECT_EQ(log_filter_from(std::nullopt).default_level, lvl::info);
}

// A directive matches whole parts between "::", not mere leading characters. So
// corvanta_core_extra gets the default warn, and corvanta_core::engineer gets debug from
// corvanta_core, not error from corvanta_core::engine.
TEST(LogFilter, ATargetCoversTheTargetsBelowItAndTheLongestWins) {
    const auto filter = *parse_log_filter("warn,corvanta_core=debug,corvanta_core::engine=error");
    struct Case {
        const char* target;
        level_enum level;
    };
    const Case cases[] = {
        {"corvanta_core", lvl::debug},          {"corvanta_core::api_server", lvl::debug},
        {"corvanta_core::engine", lvl::err},    {"corvanta_core::engine::pump", lvl::err},
        {"corvanta_core_extra", lvl::warn},     {"corvanta_gui", lvl::warn},
        {"corvanta_core::engineer", lvl::debug},
    };
    for (const auto& c : cases) EXPECT_EQ(filter.level_for(c.target), c.level) << c.target;
}

// The limit itself still stays: 5 * 1024 * 1024 = 5,242,880 bytes are left alone, one byte more is
// moved aside. The move replaces an earlier corvanta.log.old and makes no new corvanta.log.
TEST(LogFile, RotatedOnlyWhenLargerThanFiveMebibytes) {
    for (const std::uintmax_t size : {std::uintmax_t{5'242'881}, std::uintmax_t{5'242'880}}) {
        testing::TempFolder folder;
        folder.write("corvanta.log", "");
        folder.write("corvanta.log.old", "older");
        // Sets the size directly, so that no five mebibytes of text have to be built and written.
        std::filesystem::resize_file(folder.path() / "corvanta.log", size);
        rotate_log(folder.path());
        // With an error code, file_size of a missing file returns the largest value instead of
        // throwing, so the comparison fails and the test goes on.
        std::error_code ec;
        if (size > kLogRotationBytes) {
            EXPECT_FALSE(std::filesystem::exists(folder.path() / "corvanta.log"));
            EXPECT_EQ(std::filesystem::file_size(folder.path() / "corvanta.log.old", ec), size);
        } else {
            EXPECT_EQ(std::filesystem::file_size(folder.path() / "corvanta.log", ec), size);
            EXPECT_EQ(folder.read("corvanta.log.old"), "older");
        }
    }
}

// Base for tests that call init_logging, which changes the sinks and the level filter shared by
// the whole process.
class LogSink : public ::testing::Test {
protected:
    // Runs after a failed ASSERT as well, and before folder is destroyed, so the next test starts
    // with no sink that points into a deleted folder.
    void TearDown() override {
        base::log::set_level_filter(nullptr);
        base::log::install_sinks({}, lvl::info);
    }
    testing::TempFolder folder;
};

TEST_F(LogSink, OneLinePerRecordInTheSharedFormatAfterTheFilter) {
    folder.write("corvanta.log", "kept\n");
    // The bare info holds for corvanta_gui and its vibrancy target; only tray is lowered to debug.
    // So of the two debug records below, the one from tray is written and the other dropped.
    ASSERT_TRUE(init_logging(folder.path(), *parse_log_filter("info,corvanta_gui::tray=debug")));
    lg().info("正在启动");
    lg().debug("dropped");
    base::log::logger_of<"corvanta_gui::tray">().debug("托盘");
    base::log::logger_of<"corvanta_gui::vibrancy">().warn("注意");

    // Nothing is flushed here: a record must be readable in the file once its logging call has
    // returned.
    const auto lines = lines_of(folder.read("corvanta.log"));
    ASSERT_EQ(lines.size(), 4u) << folder.read("corvanta.log");
    EXPECT_EQ(lines[0], "kept");
    // UTC with six digits of fraction. The level after it is padded to five characters, hence two
    // spaces before INFO and WARN but one before DEBUG.
    const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(time + "  INFO corvanta_gui: 正在启动"))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(time + " DEBUG corvanta_gui::tray: 托盘"))) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(time + "  WARN corvanta_gui::vibrancy: 注意"))) << lines[3];
    // Lines end in a bare '\n' on every platform, also where text mode would write "\r\n".
    EXPECT_EQ(folder.read("corvanta.log").find('\r'), std::string::npos);
}

// Four threads write 200 records each. At about 360 bytes a record the file stays far below the
// rotation limit, so all 800 lines must be in this one file. Their order among the threads is not
// checked.
TEST_F(LogSink, RecordsOfManyThreadsStayWholeLines) {
    ASSERT_TRUE(init_logging(folder.path(), {}));
    const std::string payload(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop changes it while the threads run; payload may be taken by
        // reference because the threads are joined before it goes away.
        threads.emplace_back([t, &payload] {
            for (int i = 0; i < 200; ++i) lg().info("t{} r{} {}", t, i, payload);
        });
    }
    for (auto& t : threads) t.join();
    const auto lines = lines_of(folder.read("corvanta.log"));
    ASSERT_EQ(lines.size(), 800u);
    for (const auto& line : lines) {
        ASSERT_TRUE(std::regex_match(line, std::regex(R"(\S+  INFO corvanta_gui: t\d r\d+ x{300})"))) << line;
    }
}

// A flood of records while the program runs: the file is moved aside before
// a record would make it too large, and a new one made (and announced), so
// the two files never hold much more than twice the limit.
TEST_F(LogSink, RotatedWhileRunningBeforeARecordWouldMakeItTooLarge) {
    // Leaves room for 100 bytes. Time, level and target take 48 and the newline 1, so "short"
    // makes a record of 54 bytes and fits. The next one has 149 bytes with only 46 left, and
    // forces a rotation.
    const std::string kept(kLogRotationBytes - 100, 'k');
    folder.write("corvanta.log", kept);
    std::vector<std::filesystem::path> made;
    ASSERT_TRUE(init_logging(folder.path(), {}, [&made](const std::filesystem::path& p) { made.push_back(p); }));
    lg().info("short");  // still fits
    // Opening a log that already exists is not announced; only a file made by a rotation is.
    EXPECT_TRUE(made.empty());
    lg().info("{}", std::string(100, 'x'));
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0], folder.path() / "corvanta.log");
    const std::string old = folder.read("corvanta.log.old");
    EXPECT_EQ(old.substr(0, kept.size()), kept);
    EXPECT_NE(old.find("INFO corvanta_gui: short\n"), std::string::npos);
    // The record that caused the rotation goes to the new file, neither lost nor split between the
    // two.
    const auto lines = lines_of(folder.read("corvanta.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(std::string(100, 'x')));

    const std::string line(1000, 'f');
    // Each record takes 1049 bytes, so a file holds 4997 of them. 12,000 records therefore rotate
    // twice more, which with the first rotation gives the three announcements expected below.
    for (int i = 0; i < 12'000; ++i) lg().info("{}", line);
    std::error_code ec;
    EXPECT_LE(std::filesystem::file_size(folder.path() / "corvanta.log", ec), kLogRotationBytes);
    EXPECT_LE(std::filesystem::file_size(folder.path() / "corvanta.log.old", ec), kLogRotationBytes);
    EXPECT_EQ(made.size(), 3u);
}

TEST_F(LogSink, AnUnopenableFileIsAnError) {
    // A folder that has the log's name makes opening it as a file fail; init_logging must report
    // this by its result.
    std::filesystem::create_directory(folder.path() / "corvanta.log");
    EXPECT_FALSE(init_logging(folder.path(), {}));
}

// Looks at the entry itself and does not follow a symbolic link. A missing file gives unknown
// permissions, which differ from owner_only, so the comparison fails for it too.
std::filesystem::perms mode_of(const std::filesystem::path& file) {
    return std::filesystem::symlink_status(file).permissions() & std::filesystem::perms::mask;
}

// The log names the process and the domain of every captured connection,
// and a crash report may quote them: every log file the program writes is
// its owner's only, a log that an earlier version left readable to others
// included, and so are the files a rotation and a crash make.
TEST_F(LogSink, EveryLogFileIsReadableByItsOwnerOnly) {
    namespace fs = std::filesystem;
    const fs::perms owner_only = fs::perms::owner_read | fs::perms::owner_write;
    // Below the limit, so init_logging keeps this file and has to tighten the permissions it
    // already has.
    folder.write("corvanta.log", std::string(kLogRotationBytes - 100, 'k'));
    fs::permissions(folder.path() / "corvanta.log", owner_only | fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(init_logging(folder.path(), {}));
    EXPECT_EQ(mode_of(folder.path() / "corvanta.log"), owner_only);

    lg().info("{}", std::string(200, 'x'));  // moves it aside first
    // Makes sure the rotation took place; otherwise the next check would only look at the first
    // file again.
    ASSERT_TRUE(fs::exists(folder.path() / "corvanta.log.old"));
    EXPECT_EQ(mode_of(folder.path() / "corvanta.log"), owner_only);

    CrashEnvironment env;
    env.folder = folder.path();
    crash_hook({"x", std::nullopt}, env);
    EXPECT_EQ(mode_of(folder.path() / "crash.log"), owner_only);
}

// Eight hours are added and the day is dropped: 16:30:05 UTC becomes 00:30:05 of the next day.
// Times before 1970 count as 0, so -12345 gives 08:00:00 and not 04:34:15.
TEST(CrashReport, TimeOfDayInUtcPlusEight) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    };
    const std::int64_t day = 86400 * 20000;  // some day after 1970, at 00:00 UTC
    const Case cases[] = {
        {day + 16 * 3600 + 30 * 60 + 5, "00:30:05"},
        {day + 7 * 3600 + 59 * 60 + 59, "15:59:59"},
        {day + 23 * 3600 + 59 * 60 + 59, "07:59:59"},
        {0, "08:00:00"},
        {-12345, "08:00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(crash_time_text(c.seconds), c.text) << c.seconds;
}

TEST(CrashReport, MessageAndPlaceOfWhatWasThrown) {
    // Taking the value by auto turns a literal into const char*, the type that a throw of a
    // literal has.
    const auto of = [](auto thrown) { return failure_from(std::make_exception_ptr(thrown)); };
    EXPECT_EQ(of(std::runtime_error("固定文本")).message, "固定文本");
    EXPECT_EQ(of(std::runtime_error(fmt::format("组合 {}", 42))).message, "组合 42");
    EXPECT_EQ(of(std::string("text")).message, "text");
    EXPECT_EQ(of("literal").message, "literal");
    // A thrown value that is neither an exception nor text leaves the message unset; the report
    // and the box then put their own wording in its place.
    EXPECT_FALSE(of(42).message);
    EXPECT_FALSE(of(std::runtime_error("x")).location);

    Failure fatal;
    try {
        raise_fatal("内部断言失败");
    } catch (...) {
        // Must be read inside the handler, since std::current_exception is null once it has been
        // left.
        fatal = failure_from(std::current_exception());
    }
    EXPECT_EQ(fatal.message, "内部断言失败");
    ASSERT_TRUE(fatal.location);
    // The place is that of the raise_fatal call. Only the file's name is searched for, because the
    // path before it depends on the build.
    EXPECT_NE(fatal.location->file.find("log_and_crash_test.cpp"), std::string::npos);
    EXPECT_GT(fatal.location->line, 0u);
    EXPECT_GT(fatal.location->column, 0u);
}

TEST(CrashReport, TextOfReportAndBox) {
    const Failure placed{"索引越界", SourceLocation{"src/engine/flow_handler.cpp", 120, 9}};
    EXPECT_EQ(crash_report_text(placed, "00:30:05", "disabled backtrace"),
              "==================== Corvanta 致命崩溃拦截 (Crash Report) ====================\n"
              "时间: 00:30:05\n"
              "位置: src/engine/flow_handler.cpp:120:9\n"
              "异常: 索引越界\n"
              "堆栈跟踪 (Backtrace):\n"
              "disabled backtrace\n" +
                  std::string(77, '='));
    // With neither message nor place, both texts use fixed wording in the same positions.
    const Failure bare;
    const auto text = crash_report_text(bare, "08:00:00", "  a\n  b");
    EXPECT_NE(text.find("位置: 未知源码位置\n异常: 未知 Panic 载荷\n堆栈跟踪 (Backtrace):\n  a\n  b\n"), std::string::npos);
    EXPECT_EQ(crash_box_text(placed),
              "Corvanta 遇到未捕获的严重异常并退出：\n\n索引越界\n\n详细崩溃日志已保存至程序目录下的 crash.log 和 "
              "corvanta.log");
    // The wording must begin right after the heading and its blank line. Both find and size count
    // bytes, so the Chinese text does not upset the comparison.
    EXPECT_EQ(crash_box_text(bare).find("未知 Panic 载荷"), std::string("Corvanta 遇到未捕获的严重异常并退出：\n\n").size());
}

// A stand for crash_hook that notes the order of its steps and keeps the boxes instead of showing
// them.
struct CrashScene {
    testing::TempFolder folder;
    std::vector<std::string> steps;
    std::vector<std::pair<std::string, std::string>> boxes;

    // The callbacks hold this, so the scene must outlive the environment and must not be moved.
    CrashEnvironment environment() {
        CrashEnvironment env;
        env.folder = folder.path();
        env.remove_routes = [this] { steps.push_back("routes"); };
        // A fixed clock: 16:30:05 UTC, which the reports show as 00:30:05.
        env.now = [] { return std::int64_t{16 * 3600 + 30 * 60 + 5}; };
        env.show_box = [this](const std::string& caption, const std::string& text) {
            // Reads crash.log at the moment the box is shown, so the step itself proves that the
            // report was already on disk.
            steps.push_back("box:" + folder.read("crash.log").substr(0, 20));
            boxes.emplace_back(caption, text);
        };
        return env;
    }
};

TEST(CrashReport, RoutesThenFilesThenBox) {
    CrashScene scene;
    scene.folder.write("corvanta.log", "earlier\n");
    const Failure failure{"flow task failed", std::nullopt};
    crash_hook(failure, scene.environment());

    const auto report = crash_report_text(failure, "00:30:05", "disabled backtrace");
    EXPECT_EQ(scene.folder.read("crash.log"), report);
    // The log is appended to, with one newline before the report and two after it.
    EXPECT_EQ(scene.folder.read("corvanta.log"), "earlier\n\n" + report + "\n\n");
    // The box comes after both files are written.
    EXPECT_EQ(scene.steps, (std::vector<std::string>{"routes", "box:" + report.substr(0, 20)}));
    ASSERT_EQ(scene.boxes.size(), 1u);
    EXPECT_EQ(scene.boxes[0].first, "Corvanta 崩溃报告");
    EXPECT_EQ(scene.boxes[0].second, crash_box_text(failure));
    // No temporary file may be left beside the finished report.
    EXPECT_FALSE(std::filesystem::exists(scene.folder.path() / "crash.log.tmp"));
}

TEST(CrashReport, TheLastReportStaysInCrashLogAndEveryOneInTheLog) {
    CrashScene scene;
    crash_hook({"first", std::nullopt}, scene.environment());
    crash_hook({"second", std::nullopt}, scene.environment());
    const auto first = crash_report_text({"first", std::nullopt}, "00:30:05", "disabled backtrace");
    const auto second = crash_report_text({"second", std::nullopt}, "00:30:05", "disabled backtrace");
    EXPECT_EQ(scene.folder.read("crash.log"), second);
    // Each report brings its own newlines, so three stand between two reports. The log is also
    // created here, as none existed before the first crash.
    EXPECT_EQ(scene.folder.read("corvanta.log"), "\n" + first + "\n\n\n" + second + "\n\n");
    EXPECT_EQ(scene.boxes.size(), 2u);
}

TEST(CrashReport, CallStackOnlyWhenAskedFor) {
    struct Case {
        bool enabled;
        // Empty means that no call stack could be captured. That is told apart from one not asked
        // for, where even a captured stack is left out.
        std::optional<std::string> captured;
        std::string shown;
    };
    const Case cases[] = {
        {false, "  frame", "disabled backtrace"},
        {true, std::nullopt, "unsupported backtrace"},
        {true, "  frame 0\n  frame 1", "  frame 0\n  frame 1"},
    };
    for (const auto& c : cases) {
        CrashScene scene;
        auto env = scene.environment();
        env.backtrace_enabled = c.enabled;
        env.backtrace = [&] { return c.captured; };
        crash_hook({"x", std::nullopt}, env);
        EXPECT_EQ(scene.folder.read("crash.log"), crash_report_text({"x", std::nullopt}, "00:30:05", c.shown));
    }
}

TEST(CrashReport, TheBoxComesEvenWhenNoFileCanBeWritten) {
    CrashScene scene;
    auto env = scene.environment();
    // This folder does not exist, so both writes fail; the hook must carry on to the box all the
    // same.
    env.folder = scene.folder.path() / "missing";
    crash_hook({"x", std::nullopt}, env);
    EXPECT_EQ(scene.boxes.size(), 1u);
}

TEST(StartupError, MultiLineFormWithTheCallStackWhenAskedFor) {
    base::Error error("root cause");
    // context changes the error in place and returns it for chaining. The text added last becomes
    // the headline, and the rest follow as causes numbered from 0 down to the root. An error
    // without context gets no list of causes.
    error.context("middle").context("top");
    EXPECT_EQ(startup_error_text(base::Error("无法在 127.0.0.1:9090-9110 范围内绑定可用端口"), std::nullopt),
              "无法在 127.0.0.1:9090-9110 范围内绑定可用端口");
    EXPECT_EQ(startup_error_text(error, std::nullopt), "top\n\nCaused by:\n    0: middle\n    1: root cause");
    EXPECT_EQ(startup_error_text(base::Error("x"), "  frame"), "x\n\nStack backtrace:\n  frame");
}

}  // namespace
}  // namespace corvanta::apps::gui
