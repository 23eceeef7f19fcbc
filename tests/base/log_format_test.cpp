#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.hpp"
#include "base/log_text.hpp"

namespace corvanta::base::log {
namespace {

std::string line_at(std::chrono::system_clock::time_point when, spdlog::level::level_enum level) {
    spdlog::details::log_msg msg(when, {}, "corvanta_core::engine", level, "正在启动引擎");
    spdlog::memory_buf_t out;
    make_formatter()->format(msg, out);
    return fmt::to_string(out);
}

TEST(LogFormat, UtcTimeWithMicrosecondsLevelTargetAndMessage) {
    using namespace std::chrono;
    struct Case {
        sys_time<nanoseconds> when;
        spdlog::level::level_enum level;
        const char* line;
    };
    const Case cases[] = {
        {sys_days{2026y / 12 / 12} + 14h + 55min + 5s + 123456789ns, spdlog::level::info,
         "2026-12-12T14:55:05.123456Z  INFO corvanta_core::engine: 正在启动引擎\n"},
        {sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 999999us, spdlog::level::warn,
         "2024-02-29T23:59:59.999999Z  WARN corvanta_core::engine: 正在启动引擎\n"},
        {sys_days{1970y / 1 / 1}, spdlog::level::critical,
         "1970-01-01T00:00:00.000000Z ERROR corvanta_core::engine: 正在启动引擎\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(line_at(time_point_cast<system_clock::duration>(c.when), c.level), c.line);
    }
}

// Lines written in the background: every line handed over is written once
// flush_all returns, each thread's in the order it wrote them.
TEST(LogBackground, FlushWritesEveryLineInOrderOfEachThread) {
    constexpr int kThreads = 4;
    constexpr int kLines = 3000;  // more than the queue holds at once
    auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(kThreads * kLines + 10);
    ring->set_pattern("%v");
    install_sinks({ring}, spdlog::level::info);
    write_in_background();
    write_in_background();  // a second call changes nothing
    auto& lg = target("corvanta_test::background");
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&lg, t] {
            for (int i = 0; i < kLines; ++i) lg.info("{} {}", t, i);
        });
    for (auto& w : writers) w.join();
    lg.debug("below the level");
    flush_all();
    const std::vector<std::string> lines = ring->last_formatted();
    install_sinks({}, spdlog::level::info);
    ASSERT_EQ(lines.size(), std::size_t(kThreads * kLines));
    std::map<int, int> next;
    for (const auto& line : lines) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &t, &i), 2) << line;
        EXPECT_EQ(i, next[t]++) << "thread " << t;
    }
}

}  // namespace
}  // namespace corvanta::base::log

namespace corvanta::base {
namespace {

// Texts from the network as a log line shows them: every control escaped,
// the bidirectional controls and the line separators among them (a name
// with U+202E would show the rest of its line reversed), everything else
// byte for byte, truncated sequences included.
TEST(LoggableText, EscapesControlsSeparatorsAndBidiControls) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"C0 and DEL", "a\nb\r\t\x1b[2J\x7f", "a\\nb\\r\\t\\x1b[2J\\x7f"},
        {"C1", "x\xC2\x9By", "x\\u{9b}y"},
        {"line separator", "a\xE2\x80\xA8" "INFO forged", "a\\u{2028}INFO forged"},
        {"paragraph separator", "\xE2\x80\xA9", "\\u{2029}"},
        {"embeddings and overrides", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE",
         "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}"},
        {"isolates", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
        {"neighbours kept", "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x80\x94",
         "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x80\x94"},
        {"Chinese kept", "进程名", "进程名"},
        {"cut short", "a\xE2\x80", "a\xE2\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(loggable(c.in), c.out) << c.what;
}

}  // namespace
}  // namespace corvanta::base
